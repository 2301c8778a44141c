#!/usr/bin/env bash
# Several KVT servers on one database behind HAProxy (packaging/haproxy/kvt-haproxy.cfg), on
# loopback: a node killed under load, one identifier at two nodes, a node stopped with
# SIGTERM, planned events across the nodes, a terminal that reboots and leaves its old link
# half-open, and the throughput of 1, 2 and 3 nodes with the cost of a claim.
#
#   bench/cluster.sh          three nodes, 300 terminals (about 5 minutes); writes its tables
#                             into bench/RESULTS.md
#   bench/cluster.sh --tiny   two nodes, 50 terminals (about 2 minutes); prints the tables
#
# Every check that fails is named on standard error, and the exit status is then 1.
#
# Environment:
#   KVT_FB_SERVER_PASSWORD  the SYSDBA password of a Firebird server that already runs on
#                    127.0.0.1:3050: the nodes share a database on it. Without it (or without
#                    that server) the run is skipped with status 77. The script never starts
#                    or stops a Firebird server.
#   KVT_BUILD_DIR, KVT_BENCH_PORT, KVT_BENCH_KEEP, KVT_BENCH_RESULTS  as for bench/run.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$here/bench/lib.sh"
tiny=0
case "${1:-}" in
    --tiny) tiny=1 ;;
    "") ;;
    -h | --help)
        usage "${BASH_SOURCE[0]}"
        exit 0
        ;;
    *)
        echo "bench: unknown argument $1 (try --help)" >&2
        exit 2
        ;;
esac

bench_init
command -v haproxy >/dev/null || die "haproxy is not installed (bash scripts/deps.sh)"
terminal_bin=$build/tools/kvt-terminal
[[ -x "$terminal_bin" ]] || cmake --build "$build" --target kvt-terminal >&2

if ((tiny)); then
    nodes=2 terminals=50 lease=5 rate_ms=500 run_s=20 events=20 tp_terminals=16 tp_s=4
else
    nodes=3 terminals=300 lease=15 rate_ms=1000 run_s=45 events=100 tp_terminals=64 tp_s=10
fi

# The nodes share a database on a Firebird server, as a site's would. Without one the run is
# skipped (status 77): an embedded file shared by processes of which one is killed leaves
# the engine's lock table to recover, which is not what this measures.
if [[ -z "${KVT_FB_SERVER_PASSWORD:-}" ]] || ! fb_port_open; then
    note "no Firebird server on 127.0.0.1:3050 with KVT_FB_SERVER_PASSWORD: skipped"
    exit 77
fi
db_mode=server
setup_mode "$db_mode"
note "database: $db_mode ($db_name)"

# Runs SQL (a file or a text) on the database, the way the mode reaches it.
db_sql() {
    if [[ $mode == server ]]; then
        ISC_USER=SYSDBA ISC_PASSWORD=$db_pw isql-fb -q "$db_name" "$@"
    else
        FIREBIRD=${FIREBIRD:-$("$server_bin" --firebird-root)} isql-fb -q -user SYSDBA "$db" "$@"
    fi
}
# Column 0 of every row, trimmed.
db_rows() { printf 'SET HEADING OFF;\n%s;\n' "$1" | db_sql 2>&1 | awk 'NF { $1 = $1; print }'; }
db_sql -i "$here/db/cluster.sql" >&2

check() {  # check WHAT CONDITION-RESULT(0/1)
    if [[ "$2" != 0 ]]; then
        note "check failed: $1"
        failures=$((failures + 1))
    fi
}
ms_now() { date +%s%3N; }

# ------------------------------------------------------------------------------ nodes

front=$port
node_port() { echo $((front + $1)); }
admin_port() { echo $((front + 100 + $1)); }
declare -A node_pid
declare -A take_over  # TakeOverStale per node (default 0)

write_node_ini() {  # i [single]
    local i=$1 dir=$work/node$1
    mkdir -p "$dir"
    {
        printf '[Settings]\nPort=%s\nIPs=1\nIP1=127.0.0.1\nTakeOverStale=%s\n\n' \
            "$(node_port "$i")" "${take_over[$i]:-0}"
        printf '[Database Settings]\nname=%s\nuser=SYSDBA\ncharSet=UTF8\nattachments=8\n' "$db"
        if [[ $mode == server ]]; then printf 'serverName=127.0.0.1\nport=3050\npwd=%s\n' "$db_pw"; fi
        if [[ "${2:-}" != single ]]; then
            printf '\n[Cluster]\nNode=node%s\nLeaseSeconds=%s\nProxyProtocol=127.0.0.2\n' "$i" "$lease"
        fi
        printf '\n[Admin]\nPort=%s\nToken=bench-token-for-the-cluster-run\n' "$(admin_port "$i")"
    } >"$dir/kvt-server.ini"
    chmod 0600 "$dir/kvt-server.ini"
}

health() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$(admin_port "$1")/health" || true; }
health_terminals() {
    curl -s "http://127.0.0.1:$(admin_port "$1")/health" | grep -o '"terminals":[0-9]*' | cut -d: -f2 || true
}

start_node() {  # i [single]
    local i=$1
    write_node_ini "$i" "${2:-}"
    "$server_bin" --headless --home "$work/node$i" autostart >>"$work/node$i/stdout.txt" 2>&1 &
    node_pid[$i]=$!
    for _ in $(seq 1 300); do
        [[ "$(health "$i")" == 200 ]] && return 0
        kill -0 "${node_pid[$i]}" 2>/dev/null || break
        sleep 0.1
    done
    tail -n 20 "$work/node$i/stdout.txt" >&2 || true
    die "node$i did not become healthy"
}

stop_node() {  # i [signal]
    local i=$1 pid=${node_pid[$1]:-}
    [[ -n "$pid" ]] || return 0
    kill "-${2:-TERM}" "$pid" 2>/dev/null || true
    for _ in $(seq 1 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    node_pid[$i]=""
}

haproxy_pid=""
start_haproxy() {
    local cfg=$work/haproxy.cfg
    {
        # HAProxy reaches the nodes from 127.0.0.2, the one address whose connections must
        # begin with a PROXY header; the script's own direct connections come from 127.0.0.1.
        sed -e "s/bind 127.0.0.1:8800/bind 127.0.0.1:$front/" -e '/^    server node/d' \
            -e 's/^\(    default-server .*\)$/\1 source 127.0.0.2/' \
            "$here/packaging/haproxy/kvt-haproxy.cfg"
        for i in $(seq 1 "$nodes"); do
            printf '    server node%s 127.0.0.1:%s check port %s\n' "$i" "$(node_port "$i")" "$(admin_port "$i")"
        done
    } >"$cfg"
    haproxy -c -q -f "$cfg" >&2 || die "haproxy refuses $cfg"
    haproxy -db -f "$cfg" >"$work/haproxy.log" 2>&1 &
    haproxy_pid=$!
    for _ in $(seq 1 100); do
        port_listening "$front" && break
        kill -0 "$haproxy_pid" 2>/dev/null || break
        sleep 0.1
    done
    port_listening "$front" || { cat "$work/haproxy.log" >&2; die "haproxy did not start"; }
    # Every node is up after two good checks a second apart.
    sleep 3
}

all_down() {
    for i in "${!node_pid[@]}"; do stop_node "$i"; done
    if [[ -n "$haproxy_pid" ]]; then kill "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true; fi
    haproxy_pid=""
}
trap 'all_down; cleanup' EXIT

connected_total() {
    local sum=0 n
    for i in $(seq 1 "$nodes"); do
        [[ -n "${node_pid[$i]:-}" ]] || continue
        n=$(health_terminals "$i")
        sum=$((sum + ${n:-0}))
    done
    echo "$sum"
}

# Starts the reconnecting crowd through HAProxy in the background: crowd NAME SECONDS.
crowd_pid=""
crowd_log=""
crowd() {
    crowd_log=$work/$1.txt
    "$loadgen" --mode reconnect --port "$front" --terminals "$terminals" --first-id 1000 \
        --rate-ms "$rate_ms" --duration "$2" --reconnect-ms 500 --timeout-ms 10000 \
        --connect-window 32 --answered-file "$work/$1.answered" --json >"$crowd_log" 2>&1 &
    crowd_pid=$!
    for _ in $(seq 1 1200); do
        (($(connected_total) >= terminals)) && break
        kill -0 "$crowd_pid" 2>/dev/null || break
        sleep 0.1
    done
    # A few seconds of load before anything happens.
    sleep 3
}
# Waits for the crowd (in this shell: a child cannot be waited for from a subshell) and
# puts its JSON line into J[key]: crowd_end KEY.
crowd_end() {
    wait "$crowd_pid" || true
    J[$1]=$(grep '^{' "$crowd_log" | tail -n 1 || true)
    [[ -n "${J[$1]}" ]] || { tail -n 20 "$crowd_log" >&2; die "the crowd of $1 reported nothing"; }
}

# ------------------------------------------------------------------------------ scenarios

for i in $(seq 1 "$nodes"); do start_node "$i"; done
start_haproxy

# 1. kill -9 one node under relay load.
note "fail-over: $terminals terminals through HAProxy, kill -9 node1"
crowd failover "$run_s"
t_kill=$(ms_now)
stop_node 1 KILL
crowd_end kill
last=$(jget "${J[kill]}" last_reregistered_epoch_ms)
V[kill_to_last_s]=n/a
[[ "${last:-0}" -gt 0 ]] && V[kill_to_last_s]=$(calc "($last - $t_kill) / 1000" 2)
# The killed node must have served terminals, or nothing was demonstrated.
check "the killed node served no terminal (re-registered: $(jget "${J[kill]}" reregistered))" \
    "$([[ $(jget "${J[kill]}" reregistered) -gt 0 ]]; echo $?)"
# Every answered passage is in the journal, and none is there twice.
db_rows "SELECT data FROM system_prechody WHERE cmd = 'PR' AND device_id >= 1000 AND data <> 'karta 0'" |
    sort >"$work/journal.txt"
sort "$work/failover.answered" >"$work/answered.txt"
V[answered]=$(wc -l <"$work/answered.txt")
V[not_journaled]=$(comm -23 "$work/answered.txt" "$work/journal.txt" | wc -l)
V[duplicates]=$(db_rows "SELECT COUNT(*) FROM (SELECT data FROM system_prechody WHERE cmd = 'PR' AND device_id >= 1000 AND data <> 'karta 0' GROUP BY data HAVING COUNT(*) > 1)")
check "answered passages missing from the journal: ${V[not_journaled]}" "$([[ ${V[not_journaled]} == 0 ]]; echo $?)"
check "journal duplicates: ${V[duplicates]}" "$([[ ${V[duplicates]} == 0 ]]; echo $?)"
check "terminals not served again: $(jget "${J[kill]}" still_lost)" "$([[ $(jget "${J[kill]}" still_lost) == 0 ]]; echo $?)"
start_node 1

# 2. One identifier at two nodes directly: the second is refused with "M".
note "one identifier at node1 and node2"
printf 'PR karta 1\nwait 3000\n' >"$work/hold.txt"
"$terminal_bin" --port "$(node_port 1)" --id 6077 --script "$work/hold.txt" >/dev/null 2>&1 &
holder=$!
sleep 1
rc=0
second=$("$terminal_bin" --port "$(node_port 2)" --id 6077 --once PR x 2>&1) || rc=$?
wait "$holder" || true
V[duplicate_refused]=$([[ $rc == 4 && "$second" == *"Bohuzel uz je s timto ID pripojen nekdo jiny"* ]] && echo yes || echo no)
check "the second node did not refuse the identifier with M (status $rc)" "$([[ ${V[duplicate_refused]} == yes ]]; echo $?)"

# 3. SIGTERM one node: its terminals get "SD", register elsewhere, its claims go.
note "SIGTERM node2 under load"
crowd sigterm $((run_s / 2 + 10))
stop_node 2 TERM
crowd_end term
V[term_claims_left]=$(db_rows "SELECT COUNT(*) FROM kvt_cluster_claim WHERE node = 'node2'")
check "claims of node2 left after SIGTERM: ${V[term_claims_left]}" "$([[ ${V[term_claims_left]} == 0 ]]; echo $?)"
check "no terminal of node2 got SD" "$([[ $(jget "${J[term]}" sd_frames) -gt 0 ]]; echo $?)"
check "terminals not served again after SIGTERM: $(jget "${J[term]}" still_lost)" "$([[ $(jget "${J[term]}" still_lost) == 0 ]]; echo $?)"
start_node 2
sleep 3

# 4. Planned events for terminals spread over the nodes: exactly once each.
note "planned events for $events terminals through HAProxy"
run_loadgen --mode events --port "$front" --terminals "$events" --first-id 3000 "${dbopts[@]}" \
    --events-wait 15 --linger 3
J[events]=$json
check "planned events not exactly once" "$([[ $(jget "${J[events]}" exactly_once_ok) == yes ]]; echo $?)"

# 5. A terminal that reboots and leaves its old link half-open (its process stopped).
note "a rebooted terminal, TakeOverStale=1 on node1 and 0 on node2"
all_down
take_over[1]=1
take_over[2]=0
for i in $(seq 1 "$nodes"); do start_node "$i"; done
reboot() {  # holder-node newcomer-node id -> seconds until served, or "refused"
    local out=$work/reboot.$3.txt t0 rc=0
    printf 'PR karta 1\nwait 600000\n' >"$work/hold.$3.txt"
    "$terminal_bin" --port "$(node_port "$1")" --id "$3" --script "$work/hold.$3.txt" >/dev/null 2>&1 &
    local old=$!
    sleep 1
    kill -STOP "$old"
    t0=$(date +%s.%N)
    "$terminal_bin" --port "$(node_port "$2")" --id "$3" --once PR znovu --timeout 10000 >"$out" 2>&1 || rc=$?
    if ((rc == 0)); then calc "$(date +%s.%N) - $t0" 2; else echo refused; fi
    kill -KILL "$old" 2>/dev/null || true
    wait "$old" 2>/dev/null || true
}
V[reboot_local]=$(reboot 1 1 6081)
V[reboot_across]=$(reboot 2 1 6082)
V[reboot_off]=$(reboot 1 2 6083)
for k in reboot_local reboot_across; do
    check "$k: served after ${V[$k]} s" "$([[ ${V[$k]} != refused ]] && awk "BEGIN { exit !(${V[$k]} <= 5.5) }"; echo $?)"
done
check "reboot with TakeOverStale=0 was not refused" "$([[ ${V[reboot_off]} == refused ]]; echo $?)"

# 6. Throughput of N, N-1, ... 1 nodes through HAProxy, and the cost of a claim.
take_over[1]=0
all_down
for i in $(seq 1 "$nodes"); do start_node "$i"; done
start_haproxy
for k in $(seq "$nodes" -1 1); do
    note "throughput with $k node(s)"
    run_loadgen --mode relay --port "$front" --terminals "$tp_terminals" --first-id 4000 --duration "$tp_s"
    J[tp.$k]=$json
    if ((k > 1)); then
        stop_node "$k"
        sleep 3  # HAProxy marks it down
    fi
done
all_down
note "cost of a claim: registrations of $terminals terminals at one node, with and without [Cluster]"
start_node 1
run_loadgen --mode idle --port "$(node_port 1)" --terminals "$terminals" --first-id 5000 --hold 0 --timeout-ms 60000
J[reg.cluster]=$json
stop_node 1
start_node 1 single
run_loadgen --mode idle --port "$(node_port 1)" --terminals "$terminals" --first-id 5500 --hold 0 --timeout-ms 60000
J[reg.single]=$json
stop_node 1

# ------------------------------------------------------------------------------ results

per_reg() { calc "0$(jget "${J[$1]}" registration_s) * 1000 / $terminals" 2; }
reg_rate() { ratio "$terminals" "$(jget "${J[$1]}" registration_s)"; }
lat3() { echo "$(jget "$1" "$2_p50_ms") / $(jget "$1" "$2_p99_ms") / $(jget "$1" "$2_max_ms")"; }
tp_row=""
for k in $(seq 1 "$nodes"); do tp_row+=" $(or_na "$(jget "${J[tp.$k]:-}" passages_per_s)") |"; done
results=$(
    cat <<EOF
### Several servers behind HAProxy ($(date -u +%Y-%m-%d), $(nproc) cores, database: $db_mode)

$nodes nodes and HAProxy 2.6 (packaging/haproxy/kvt-haproxy.cfg) on one $db_mode database,
LeaseSeconds=$lease, $terminals terminals through HAProxy, one passage every $rate_ms ms each.

| scenario | figure |
|---|---|
| kill -9 of a node: from the kill to the last re-registration (s) | ${V[kill_to_last_s]} (target: LeaseSeconds + 5 = $((lease + 5))) |
| kill -9: per terminal, lost link to new registration p50 / p99 / max | $(lat3 "${J[kill]}" reregistration) ms |
| kill -9: terminals re-registered / not served again | $(jget "${J[kill]}" reregistered) / $(jget "${J[kill]}" still_lost) |
| kill -9: passages answered / answered but not journaled / journal duplicates | ${V[answered]} / ${V[not_journaled]} / ${V[duplicates]} |
| kill -9: passages answered "M" meanwhile / lost with the link | $(jget "${J[kill]}" m_frames) / $(jget "${J[kill]}" lost_in_flight) |
| one identifier sent to two nodes: the second refused with "M" | ${V[duplicate_refused]} |
| SIGTERM of a node: "SD" received / re-registered / claims left | $(jget "${J[term]}" sd_frames) / $(jget "${J[term]}" reregistered) / ${V[term_claims_left]} |
| SIGTERM: lost link to new registration p50 / p99 / max | $(lat3 "${J[term]}" reregistration) ms |
| planned events for $events terminals: exactly once / delay p50 / p99 / max | $(jget "${J[events]}" exactly_once_ok) / $(lat3 "${J[events]}" delay) ms |
| rebooted terminal, TakeOverStale=1, same node: served after (s) | ${V[reboot_local]} |
| rebooted terminal, TakeOverStale=1, across nodes: served after (s) | ${V[reboot_across]} |
| rebooted terminal, TakeOverStale=0 | ${V[reboot_off]} |

Throughput through HAProxy, $tp_terminals closed-loop terminals, ${tp_s} s each (passages/s; on
two cores this measures the cost of the nodes and their claims, not scale-out):

| 1 node | $(seq -s ' | ' 2 "$nodes" | sed 's/\([0-9]\+\)/\1 nodes/g') |
|---|$(printf -- '---|%.0s' $(seq 2 "$nodes"))
|$tp_row

Registration of $terminals terminals at one node: $(per_reg reg.cluster) ms each with its claim,
$(per_reg reg.single) ms each as a single server (registrations/s: $(reg_rate reg.cluster)
against $(reg_rate reg.single)).

Reading: a killed node's terminals are served again once its lease has run out (its claims
are its own until then), so the time from the kill is about LeaseSeconds plus a reconnect
pause; a node stopped with SIGTERM lets its claims go at once. On one machine of two cores
the nodes share the cores and the one database, so more nodes do not carry more passages.
EOF
)

if ((tiny)); then
    echo "$results"
else
    write_region "${KVT_BENCH_RESULTS:-$here/bench/RESULTS.md}" cluster "$results"
    note "results written to ${KVT_BENCH_RESULTS:-$here/bench/RESULTS.md}"
fi
((failures == 0)) || die "$failures check(s) failed"
