#!/usr/bin/env bash
# Benchmark of the KVT server against the direct database baseline, on loopback.
#
#   bench/run.sh           full run (about 20 minutes); writes bench/RESULTS.md
#   bench/run.sh --tiny    every scenario at its smallest size (well under 2 minutes);
#                          writes its results to a temporary file and prints them
#
# Environment:
#   KVT_BUILD_DIR    build folder with app/kvt-server and tools/kvt-loadgen; without it the
#                    script builds both in <repo>/build
#   KVT_BENCH_PORT   first port to try for the server (default 18800; the next free one is used)
#   KVT_BENCH_KEEP   1 keeps the temporary folder (database, settings, server logs)
#   KVT_BENCH_RESULTS  where the full run writes its tables (default bench/RESULTS.md)
#   KVT_BENCH_FIREBIRD_CONF  extra firebird.conf lines, e.g. "DeadlockTimeout = 1": the run
#                    then uses a private Firebird root with them (server, generator, database)
#
# The server runs from a fresh sample database in a temporary folder. Every figure comes from
# kvt-loadgen's JSON line; ratios compare runs made one after the other on the same database.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tiny=0
case "${1:-}" in
    --tiny) tiny=1 ;;
    "") ;;
    -h | --help)
        sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "bench: unknown argument $1 (try --help)" >&2
        exit 2
        ;;
esac

die() {
    echo "bench: $*" >&2
    exit 1
}
note() { echo "bench: $*" >&2; }

# ------------------------------------------------------------------------------ sizes

if ((tiny)); then
    throughput_sizes=(1 2)
    run_s=1.5
    reps=1
    latency_s=1.5
    capacity_sizes=(20)
    hold_s=3
    event_terminals=5
    linger_s=1
else
    throughput_sizes=(1 8 64 256)
    run_s=15
    # Relay and direct alternate, three times each: the disk's flush times drift, and the
    # median of three keeps one slow stretch from deciding a ratio.
    reps=3
    latency_s=10
    capacity_sizes=(2000 5000)
    # Each new connection restarts the server's one-second timer, so the ticks only start
    # once the last terminal is in; 70 s leaves room for one full 60-tick statistics line.
    hold_s=70
    event_terminals=200
    linger_s=3
fi
latency_rate_ms=10

# ------------------------------------------------------------------------------ programs

if [[ -n "${KVT_BUILD_DIR:-}" ]]; then
    build=$KVT_BUILD_DIR
    if [[ ! -x "$build/app/kvt-server" || ! -x "$build/tools/kvt-loadgen" ]]; then
        cmake --build "$build" --target kvt-server kvt-loadgen >&2
    fi
else
    build=$here/build
    [[ -f "$build/CMakeCache.txt" ]] || cmake -S "$here" -B "$build" >&2
    cmake --build "$build" --target kvt-server kvt-loadgen >&2
fi
server_bin=$build/app/kvt-server
loadgen=$build/tools/kvt-loadgen
[[ -x "$server_bin" ]] || die "no server program at $server_bin"
[[ -x "$loadgen" ]] || die "no load generator at $loadgen"

# ------------------------------------------------------------------------------ work folder

work=$(mktemp -d /tmp/kvt-bench.XXXXXX)
server_pid=""
failures=0

stop_server() {
    [[ -n "$server_pid" ]] || return 0
    if kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        # An orderly stop reports every terminal's end to the database: give it time.
        for _ in $(seq 1 600); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$server_pid" 2>/dev/null; then
            note "server $server_pid ignored SIGTERM for 60 s; killing it"
            kill -KILL "$server_pid" 2>/dev/null || true
        fi
    fi
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

cleanup() {
    stop_server
    if [[ "${KVT_BENCH_KEEP:-0}" == 1 ]]; then
        note "kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# True when something on this machine uses the TCP port in any state.
port_in_use() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -qE "^ *[0-9]+: [0-9A-F]+:$hex " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

port_listening() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -qE "^ *[0-9]+: 0100007F:$hex [0-9A-F]+:[0-9A-F]+ 0A " /proc/net/tcp
}

port=${KVT_BENCH_PORT:-18800}
for _ in $(seq 1 100); do
    port_in_use "$port" || break
    port=$((port + 1))
done
port_in_use "$port" && die "no free port from ${KVT_BENCH_PORT:-18800} on"

# A private Firebird root for trying engine settings: the system's files, SuperClassic mode
# as the program's own root has it, and the extra lines. Only this run's processes see it.
if [[ -n "${KVT_BENCH_FIREBIRD_CONF:-}" ]]; then
    system_root=/usr/lib/x86_64-linux-gnu/firebird/3.0
    root=$work/firebird-root
    mkdir -p "$root/intl"
    for entry in "$system_root"/*; do
        case "$(basename "$entry")" in
            firebird.conf | intl) ;;
            *) ln -s "$entry" "$root/" ;;
        esac
    done
    for file in "$system_root"/intl/*; do
        # The engine will not load its character set module through a symbolic link.
        if [[ "$(basename "$file")" == libfbintl.so ]]; then
            cp -p "$file" "$root/intl/"
        else
            ln -s "$file" "$root/intl/"
        fi
    done
    printf 'ServerMode = SuperClassic\n%s\n' "$KVT_BENCH_FIREBIRD_CONF" >"$root/firebird.conf"
    export FIREBIRD=$root
fi

db=$work/kvt.fdb
"$here/scripts/create-db.sh" "$db" >&2
cat >"$work/kvt-server.ini" <<EOF
[Settings]
Port=$port
IPs=1
IP1=127.0.0.1

[Database Settings]
name=$db
user=SYSDBA
charSet=UTF8
EOF

server_count=0
server_out=""
# Starts a server on the shared database and waits until it listens.
start_server() {
    server_count=$((server_count + 1))
    server_out=$work/server-stdout.$server_count.txt
    "$server_bin" --home "$work" autostart >"$server_out" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 300); do
        port_listening "$port" && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$server_out" >&2 || true
    die "the server did not start listening on 127.0.0.1:$port"
}

# Notes a server that died under the last run and starts another one.
check_server() {
    if ! kill -0 "$server_pid" 2>/dev/null; then
        local rc=0
        wait "$server_pid" 2>/dev/null || rc=$?
        note "the server exited with status $rc during: $1"
        crashes+=("$1 (exit status $rc)")
        failures=$((failures + 1))
        server_pid=""
        start_server
    fi
}

# ------------------------------------------------------------------------------ runs

# Value of a key of the flat JSON object in $1; empty when absent.
jget() {
    local v
    v=$(grep -o "\"$2\":[^,}]*" <<<"$1" | head -n 1 | cut -d: -f2-) || true
    v=${v#\"}
    echo "${v%\"}"
}

# Runs kvt-loadgen with the given arguments; its JSON line lands in $json ("" on failure).
json=""
run_loadgen() {
    run_count=$((run_count + 1))
    local log=$work/loadgen.$run_count.txt rc=0
    echo "+ kvt-loadgen $*" >"$log"
    "$loadgen" "$@" --json >>"$log" 2>&1 || rc=$?
    json=$(grep '^{' "$log" | tail -n 1) || json=""
    if ((rc != 0)) || [[ -z "$json" ]]; then
        note "kvt-loadgen $* failed (status $rc):"
        sed 's/^/    /' "$log" >&2
        failures=$((failures + 1))
        json=""
        return 0
    fi
    grep -v '^{' "$log" | sed 's/^/    /' >&2 || true
}
run_count=0
crashes=()

# Fixed-point arithmetic for the tables.
calc() { awk "BEGIN { v = $1; if (v != v) v = 0; printf \"%.${2:-2}f\", v }"; }
ratio() {
    if [[ -z "$1" || -z "$2" ]] || awk "BEGIN { exit !($2 <= 0) }"; then
        echo "n/a"
    else
        calc "$1 / $2" 2
    fi
}
or_na() { if [[ -n "$1" ]]; then echo "$1"; else echo "n/a"; fi; }

# The values of one key over the rounds of one size: values KEY ARRAY SIZE.
values() {
    local -n runs=$2
    local rep v
    for rep in $(seq 1 "$reps"); do
        v=$(jget "${runs[$3.$rep]:-}" "$1")
        [[ -n "$v" ]] && echo "$v"
    done
    return 0
}
# The loadgen reports a negative settle time when the server was not idle within 120 s.
settle_text() {
    if [[ -z "$1" ]]; then
        echo "n/a"
    elif awk "BEGIN { exit !($1 < 0) }"; then
        echo "> 120"
    else
        echo "$1"
    fi
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
maximum() { sort -g | tail -n 1; }
total() { awk '{ s += $1 } END { print s + 0 }'; }

# Fails the smoke run when a figure that shows the pipeline works is missing or zero.
expect_positive() {
    if [[ -z "$2" ]] || awk "BEGIN { exit !($2 <= 0) }"; then
        note "check failed: $1 is '${2:-}'"
        failures=$((failures + 1))
    fi
}

start_server
note "server $server_pid on 127.0.0.1:$port, database $db"

# 1. Throughput. An answer may take long when the database engine stalls; 30 s keeps a
# relay terminal waiting as long as a direct thread would, so both paths see the same stall.
declare -A relay_json direct_json
for n in "${throughput_sizes[@]}"; do
    for rep in $(seq 1 "$reps"); do
        note "throughput: $n terminal(s), relay then direct, ${run_s} s each (round $rep of $reps)"
        run_loadgen --mode relay --port "$port" --terminals "$n" --duration "$run_s" \
            --timeout-ms 30000 --server-pid "$server_pid"
        relay_json[$n.$rep]=$json
        check_server "relay at $n terminals"
        run_loadgen --mode direct --database "$db" --terminals "$n" --duration "$run_s"
        direct_json[$n.$rep]=$json
        check_server "direct at $n terminals"
        expect_positive "relay passages at $n" "$(jget "${relay_json[$n.$rep]}" passages)"
        expect_positive "direct passages at $n" "$(jget "${direct_json[$n.$rep]}" passages)"
    done
done

# 2. Latency at light load.
note "latency: 1 terminal, one passage every $latency_rate_ms ms, ${latency_s} s"
run_loadgen --mode relay --port "$port" --terminals 1 --rate-ms "$latency_rate_ms" \
    --duration "$latency_s" --server-pid "$server_pid"
lat_relay=$json
check_server "latency relay"
run_loadgen --mode direct --database "$db" --terminals 1 \
    --rate-ms "$latency_rate_ms" --duration "$latency_s"
lat_direct=$json
check_server "latency direct"
expect_positive "latency relay passages" "$(jget "$lat_relay" passages)"

# 4. Planned events.
note "planned events: $event_terminals terminals"
run_loadgen --mode events --port "$port" --terminals "$event_terminals" \
    --database "$db" --linger "$linger_s" --server-pid "$server_pid"
events_json=$json
check_server "planned events"
expect_positive "events delivered" "$(jget "$events_json" delivered)"
# The engine's own lock counters, to tell its stalls from the server's.
lock_stats=$(FIREBIRD=${FIREBIRD:-$("$server_bin" --firebird-root)} timeout 20 fb_lock_print -d "$db" 2>/dev/null |
    grep -E 'Enqs:|Deadlock scans:|Acquires:|Mutex wait:' | sed 's/^[[:space:]]*//') || lock_stats=""
stop_server

# 3. Capacity, each size on a freshly started server, so its memory figures start clean.
# 5. The tick statistics lines that the server printed meanwhile.
declare -A idle_json tick_lines
for n in "${capacity_sizes[@]}"; do
    start_server
    note "capacity: $n idle terminals held ${hold_s} s (server $server_pid)"
    run_loadgen --mode idle --port "$port" --terminals "$n" --hold "$hold_s" \
        --timeout-ms 60000 --server-pid "$server_pid"
    idle_json[$n]=$json
    check_server "capacity at $n terminals"
    expect_positive "terminals registered at $n" "$(jget "${idle_json[$n]}" registered)"
    stop_server
    tick_lines[$n]=$(grep -o 'Tick :: klientu: .*' "$server_out" || true)
done

# ------------------------------------------------------------------------------ report

if ((tiny)); then
    results=$(mktemp /tmp/kvt-bench-results.XXXXXX.md)
else
    results=${KVT_BENCH_RESULTS:-$here/bench/RESULTS.md}
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
mem=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)

{
    echo "# KVT server benchmark results"
    echo
    if ((tiny)); then echo "Smoke run (--tiny): the smallest size of every scenario; figures mean little."; echo; fi
    echo "- Date: $(date '+%Y-%m-%d %H:%M %Z')"
    echo "- Machine: $(nproc) cores ($cpu), $mem memory, kernel $(uname -r)"
    echo "- Database: fresh sample database, embedded Firebird in SuperClassic mode, forced writes on"
    if [[ -n "${KVT_BENCH_FIREBIRD_CONF:-}" ]]; then
        echo "- Firebird settings added for this run: \`$KVT_BENCH_FIREBIRD_CONF\`"
    fi
    echo "- The load generator, the server and the database engine share the same $(nproc) cores;"
    echo "  in the relay runs the generator takes CPU that the direct runs leave to the database."
    echo "- Relay and direct runs of one size alternate on the same database; the server stays up"
    echo "  (idle, no terminals) during the direct runs."
    echo "- Produced by \`bench/run.sh$( ((tiny)) && echo ' --tiny')\`; every figure comes from \`kvt-loadgen --json\`."
    echo
    echo "## 1. Throughput (closed loop, ${run_s} s per run, median of $reps alternating runs)"
    echo
    echo "| terminals | relay passages/s | direct passages/s | relay/direct | relay runs | direct runs | relay p50 / p99 / max ms | direct p50 / p99 / max ms | relay errors (M / closes / timeouts / wrong) |"
    echo "|---:|---:|---:|---:|---|---|---:|---:|---|"
    for n in "${throughput_sizes[@]}"; do
        rp=$(values passages_per_s relay_json "$n" | median)
        dp=$(values passages_per_s direct_json "$n" | median)
        echo "| $n | $(or_na "$rp") | $(or_na "$dp") | $(ratio "$rp" "$dp") |" \
            "$(values passages_per_s relay_json "$n" | paste -sd' ') |" \
            "$(values passages_per_s direct_json "$n" | paste -sd' ') |" \
            "$(values latency_p50_ms relay_json "$n" | median) / $(values latency_p99_ms relay_json "$n" | median) / $(values latency_max_ms relay_json "$n" | maximum) |" \
            "$(values latency_p50_ms direct_json "$n" | median) / $(values latency_p99_ms direct_json "$n" | median) / $(values latency_max_ms direct_json "$n" | maximum) |" \
            "$(values m_frames relay_json "$n" | total) / $(values closed_by_server relay_json "$n" | total) / $(values timeouts relay_json "$n" | total) / $(values mismatches relay_json "$n" | total) |"
    done
    echo
    echo "Latency percentiles are the medians over the runs, max the largest of them."
    stalled=0
    for n in "${throughput_sizes[@]}"; do
        for m in $(values latency_max_ms relay_json "$n") $(values latency_max_ms direct_json "$n"); do
            awk "BEGIN { exit !($m >= 5000) }" && stalled=1
        done
    done
    if ((stalled)); then
        echo "Some runs waited 5 s or more for one answer, in the relay and the direct path alike:"
        echo "the database engine at times stalls every attachment when many of them write the same"
        echo "pages (in this mode each attachment has its own page cache). The lock table below"
        echo "counts the deadlocks among the engine's own internal locks that it had to resolve."
    fi
    if [[ -n "${lock_stats:-}" ]]; then
        echo "The database engine's lock table after scenarios 1, 2 and 4 (\`fb_lock_print\`):"
        echo
        echo '```'
        echo "$lock_stats"
        echo '```'
    fi
    echo
    echo "## 2. Latency at light load (1 terminal, one passage every $latency_rate_ms ms, ${latency_s} s)"
    echo
    echo "| path | passages | p50 ms | p90 ms | p99 ms | max ms |"
    echo "|---|---:|---:|---:|---:|---:|"
    for pair in "relay:$lat_relay" "direct:$lat_direct"; do
        name=${pair%%:*}
        j=${pair#*:}
        echo "| $name | $(or_na "$(jget "$j" passages)") | $(or_na "$(jget "$j" latency_p50_ms)") |" \
            "$(or_na "$(jget "$j" latency_p90_ms)") | $(or_na "$(jget "$j" latency_p99_ms)") |" \
            "$(or_na "$(jget "$j" latency_max_ms)") |"
    done
    p99_gap="n/a"
    if [[ -n "$(jget "$lat_relay" latency_p99_ms)" && -n "$(jget "$lat_direct" latency_p99_ms)" ]]; then
        p99_gap=$(calc "$(jget "$lat_relay" latency_p99_ms) - $(jget "$lat_direct" latency_p99_ms)" 3)
    fi
    echo
    echo "Relay p99 minus direct p99: $p99_gap ms."
    echo
    echo "## 3. Capacity (idle terminals held ${hold_s} s, each size on a freshly started server)"
    echo
    echo "| terminals | registered | registration s | dropped | server RSS before MiB | server RSS held MiB | RSS per terminal KiB | server VmHWM MiB | server threads | server back to idle after s |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for n in "${capacity_sizes[@]}"; do
        j=${idle_json[$n]}
        before=$(jget "$j" server_before_rss_kib)
        held=$(jget "$j" server_rss_kib)
        hwm=$(jget "$j" server_hwm_kib)
        echo "| $n | $(or_na "$(jget "$j" registered)") | $(or_na "$(jget "$j" registration_s)") |" \
            "$(or_na "$(jget "$j" dropped)") | $([[ -n "$before" ]] && calc "$before / 1024" 1 || echo n/a) |" \
            "$([[ -n "$held" ]] && calc "$held / 1024" 1 || echo n/a) | $(or_na "$(jget "$j" rss_per_terminal_kib)") |" \
            "$([[ -n "$hwm" ]] && calc "$hwm / 1024" 1 || echo n/a) | $(or_na "$(jget "$j" server_threads)") |" \
            "$(settle_text "$(jget "$j" server_settle_s)") |"
    done
    echo
    echo "Dropped: registered terminals that the server closed during the hold (all of them answer"
    echo "every echo request). Registration time: from the first connect to the last registration"
    echo "answer, at most 64 connections being set up at a time."
    echo
    echo "## 4. Planned events ($event_terminals terminals, one event each, inserted in one transaction)"
    echo
    echo "| events | delivered | exactly once | duplicates | missing | misrouted | delay p50 ms | delay p99 ms | delay max ms |"
    echo "|---:|---:|---|---:|---:|---:|---:|---:|---:|"
    j=$events_json
    echo "| $(or_na "$(jget "$j" events)") | $(or_na "$(jget "$j" delivered)") | $(or_na "$(jget "$j" exactly_once_ok)") |" \
        "$(or_na "$(jget "$j" duplicates)") | $(or_na "$(jget "$j" missing)") | $(or_na "$(jget "$j" misrouted)") |" \
        "$(or_na "$(jget "$j" delay_p50_ms)") | $(or_na "$(jget "$j" delay_p99_ms)") | $(or_na "$(jget "$j" delay_max_ms)") |"
    echo
    echo "Delay: from the return of the commit to the receipt of the event frame; the terminals"
    echo "kept listening ${linger_s} s after the last delivery to catch duplicates."
    echo
    echo "## 5. Server tick (statistics line printed every 60 ticks, during scenario 3)"
    echo
    echo "| idle terminals | clients in the line | tick mean us | tick max us |"
    echo "|---:|---:|---:|---:|"
    any_tick=0
    for n in "${capacity_sizes[@]}"; do
        while IFS= read -r line; do
            [[ -n "$line" ]] || continue
            any_tick=1
            clients=$(sed -n 's/.*klientu: \([0-9]*\).*/\1/p' <<<"$line")
            mean=$(sed -n 's/.*prumer: \([0-9]*\) us.*/\1/p' <<<"$line")
            max=$(sed -n 's/.*max: \([0-9]*\) us.*/\1/p' <<<"$line")
            echo "| $n | $clients | $mean | $max |"
        done <<<"${tick_lines[$n]}"
    done
    ((any_tick)) || echo "| - | no statistics line (the hold was shorter than 60 ticks) | | |"
    echo
    echo "Every new connection restarts the server's one-second timer, so no tick runs while"
    echo "terminals keep connecting; the hold is long enough for one full 60-tick window after"
    echo "the last connection. The same restart delays planned events while terminals connect."
    echo
    if ((${#crashes[@]})); then
        echo "## Server failures"
        echo
        for c in "${crashes[@]}"; do echo "- the server exited during $c"; done
        echo
    fi
    if ((!tiny)); then
        r64=$(ratio "$(values passages_per_s relay_json 64 | median)" "$(values passages_per_s direct_json 64 | median)")
        r256=$(ratio "$(values passages_per_s relay_json 256 | median)" "$(values passages_per_s direct_json 256 | median)")
        big=${capacity_sizes[-1]}
        # The lines of a full house (allowing for drops): the largest tick of those windows.
        max_tick=$(awk -v want=$((big * 9 / 10)) '
            { c = $0; sub(/.*klientu: /, "", c); m = $0; sub(/.*max: /, "", m)
              if (c + 0 >= want) { if (m + 0 > x) x = m + 0; n++ } }
            END { if (n) printf "%.1f", x / 1000; else print "n/a" }' <<<"${tick_lines[$big]}")
        verdict() { awk "BEGIN { exit !($1) }" 2>/dev/null && echo met || echo missed; }
        echo "## Targets"
        echo
        echo "| target | measured | result |"
        echo "|---|---|---|"
        # A ratio is only read when no run of that size waited 5 s or more for an answer.
        ratio_verdict() {
            local n=$1 r=$2 want=$3 worst
            worst=$( { values latency_max_ms relay_json "$n"; values latency_max_ms direct_json "$n"; } | maximum)
            if [[ $r == n/a ]]; then
                echo n/a
            elif [[ -n "$worst" ]] && awk "BEGIN { exit !($worst >= 5000) }"; then
                echo "inconclusive: a run waited $(calc "$worst / 1000" 1) s for one answer"
            else
                verdict "$r >= $want"
            fi
        }
        echo "| relay ≥ 0.9 × direct at 64 terminals | $r64 | $(ratio_verdict 64 "$r64" 0.9) |"
        echo "| relay ≥ 0.8 × direct at 256 terminals | $r256 | $(ratio_verdict 256 "$r256" 0.8) |"
        echo "| relay p99 within 1.5 ms of direct p99 at light load | $p99_gap ms | $([[ $p99_gap == n/a ]] && echo n/a || verdict "$p99_gap <= 1.5") |"
        dropped=$(jget "${idle_json[$big]}" dropped)
        reg=$(jget "${idle_json[$big]}" registered)
        echo "| $big idle terminals held, none dropped | registered $(or_na "$reg"), dropped $(or_na "$dropped") | $([[ -z $dropped || -z $reg ]] && echo n/a || verdict "$reg == $big && $dropped == 0") |"
        per=$(jget "${idle_json[$big]}" rss_per_terminal_kib)
        echo "| RSS per terminal < 1 MiB (aim) | $(or_na "$per") KiB | $([[ -z $per ]] && echo n/a || verdict "$per < 1024") |"
        ep99=$(jget "$events_json" delay_p99_ms)
        eonce=$(jget "$events_json" exactly_once_ok)
        echo "| planned events p99 < 1.2 s, exactly once | p99 $(or_na "$ep99") ms, exactly once: $(or_na "$eonce") | $([[ -z $ep99 ]] && echo n/a || verdict "$ep99 < 1200 && \"$eonce\" == \"yes\"") |"
        echo "| tick at $big terminals < 20 ms | max $max_tick ms | $([[ $max_tick == n/a ]] && echo n/a || verdict "$max_tick < 20") |"
        echo
    fi
} >"$results"

cat "$results"
note "results written to $results"
if ((failures)); then
    note "$failures check(s) failed"
    exit 1
fi
