#!/usr/bin/env bash
# The commit's cost, side by side: every database mode on a disk and on tmpfs, each against
# its own direct baseline; the pool with its statements kept, with them compiled at every
# passage, and with group commit without a window (the new site's default) and at several.
#
#   bench/commit.sh         full run (about 50 minutes); writes its part of bench/RESULTS.md
#   bench/commit.sh --tiny  every run at its smallest size; prints its tables, writes no file
#
# Per storage (a folder on the disk, then /dev/shm) and mode (embedded SuperClassic, embedded
# Super, a Firebird 3 server on 127.0.0.1:3050), in rounds whose runs take turns, so that a
# drift of the machine's speed meets every variant alike: the direct baseline at 1 and at 8
# threads (no KVT server running); the relay at 1 terminal with the pool alone and with the
# new default (pool and group commit without a window); the relay at many closed-loop
# terminals with the pool, with keepStatements=0, with group commit without a window and
# with each groupCommitMs. Then, once per storage and mode, the registration of a storm (with
# the new default) against direct at 8; and on the disk, per mode, SIGTERM with a crowd
# connected, without and with group commit.
#
# Environment (see also bench/lib.sh): KVT_BUILD_DIR, KVT_FB_SERVER_PASSWORD, KVT_BENCH_PORT,
# KVT_BENCH_KEEP, KVT_BENCH_RESULTS, and
#   KVT_BENCH_MODES    "embedded super server" (default; with --tiny "embedded server")
#   KVT_BENCH_STORAGE  "disk tmpfs" (default; with --tiny "disk")
#   KVT_BENCH_DISKDIR  the folder on the disk (default /var/tmp)
#   KVT_BENCH_POOL     the pool's size (default 8)
#   KVT_BENCH_GROUP    the groupCommitMs values (default "2 5 10"; with --tiny "5")
#   KVT_BENCH_ROUNDS   rounds of the alternating runs (default 2; with --tiny 1)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$here/bench/lib.sh"
parse_args "${BASH_SOURCE[0]}" "$@"

if ((tiny)); then
    direct_sizes=(1 2)
    many=4
    run_s=1.5
    storm=20
    crowd=30
    rounds=1
    groups="5"
    default_modes="embedded server"
    default_storage="disk"
else
    direct_sizes=(1 8)
    many=256
    run_s=10
    storm=5000
    crowd=10000
    rounds=2
    groups="2 5 10"
    default_modes="embedded super server"
    default_storage="disk tmpfs"
fi
pool=${KVT_BENCH_POOL:-8}
rounds=${KVT_BENCH_ROUNDS:-$rounds}
read -r -a groups <<<"${KVT_BENCH_GROUP:-$groups}"
read -r -a modes <<<"${KVT_BENCH_MODES:-$default_modes}"
read -r -a storages <<<"${KVT_BENCH_STORAGE:-$default_storage}"
direct_many=${direct_sizes[-1]}

KVT_BENCH_TMPDIR=${KVT_BENCH_DISKDIR:-/var/tmp}
bench_init
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < crowd + 200)); then
    note "only $(ulimit -n) descriptors per process: the crowd is cut to $(($(ulimit -n) - 200))"
    crowd=$(($(ulimit -n) - 200))
fi
root=$work
shm=""
finish() {
    work=$root
    cleanup
    [[ -z "$shm" || "${KVT_BENCH_KEEP:-0}" == 1 ]] || rm -rf "$shm"
}
trap finish EXIT

# The variants of the relay at many terminals: "keep", "compile", "w" (group commit without
# a window) and "gN".
variants=(keep compile w)
for g in "${groups[@]}"; do variants+=("g$g"); done
set_variant() {
    attachments=$pool
    keep_statements=1
    group_ms=0
    group_on=0
    case $1 in
        keep) ;;
        compile) keep_statements=0 ;;
        w) group_on=1 ;;
        g*)
            group_on=1
            group_ms=${1#g}
            ;;
    esac
}

# One relay run of KEY at N terminals under the current settings.
relay_run() {
    local key=$1 n=$2
    start_server
    note "$key: relay, $n terminal(s), $run_s s"
    run_loadgen --mode relay --port "$port" --terminals "$n" --duration "$run_s" \
        --timeout-ms 30000 --server-pid "$server_pid"
    J[$key]=$json
    check_server "relay $key"
    V[$key.batches]=$(curl -s "http://127.0.0.1:$admin_port/metrics" -H "Authorization: Bearer $admin_token" 2>/dev/null |
        awk '/^kvt_group_commit_batches_total / { b = $2 } /^kvt_group_commit_passages_total / { p = $2 }
             END { if (b > 0) printf "%.1f", p / b }' || true)
    stop_server
}

admin_port=0
admin_token=""
# The admin interface, for the group commit's counters.
with_admin() {
    admin_port=$((port + 1))
    admin_token=bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    printf '\n[Admin]\nPort=%s\nToken=%s\n' "$admin_port" "$admin_token" >>"$work/kvt-server.ini"
}

run_storage_mode() {  # storage mode
    local st=$1 m=$2 r n v
    setup_mode "$m"
    add_devices $((999 + (crowd > storm ? crowd : storm)))
    note "=== $st, $m: database $db_name"
    for ((r = 1; r <= rounds; r++)); do
        for n in "${direct_sizes[@]}"; do
            note "$st.$m: direct, $n thread(s), $run_s s (round $r)"
            run_loadgen --mode direct "${dbopts[@]}" --terminals "$n" --duration "$run_s"
            J[$st.$m.direct$n.$r]=$json
        done
        set_variant keep
        relay_run "$st.$m.one.$r" 1
        set_variant w
        relay_run "$st.$m.onew.$r" 1
        for v in "${variants[@]}"; do
            set_variant "$v"
            relay_run "$st.$m.$v.$r" "$many"
        done
    done
    # A storm registers with the settings a new site gets.
    set_variant w
    idle_storm "$st.$m.storm" "$storm" 2
    if [[ $st == "${storages[0]}" ]]; then
        for v in keep "g${groups[0]}"; do
            set_variant "$v"
            sigterm_crowd "$st.$m.crowd.$v" "$crowd"
        done
    fi
}

# Every server start gets the admin port too.
eval "orig_$(declare -f write_ini)"
write_ini() {
    orig_write_ini "$@"
    with_admin
}

ran=()
for st in "${storages[@]}"; do
    case $st in
        disk) work=$root/disk ;;
        tmpfs)
            [[ -n "$shm" ]] || shm=$(mktemp -d /dev/shm/kvt-commit.XXXXXX)
            chmod 0711 "$shm"
            work=$shm
            ;;
        *) die "unknown storage $st in KVT_BENCH_STORAGE" ;;
    esac
    mkdir -p "$work"
    chmod 0711 "$work"
    for m in "${modes[@]}"; do
        case $m in
            embedded | super) ;;
            server) prepare_fb_server || continue ;;
            *) die "unknown mode $m in KVT_BENCH_MODES" ;;
        esac
        run_storage_mode "$st" "$m"
        ran+=("$st.$m")
    done
done
work=$root

# ------------------------------------------------------------------------------ report

# The median over the rounds of FIELD of KEY.r.
med() {
    local key=$1 field=$2 r
    for ((r = 1; r <= rounds; r++)); do jget "${J[$key.$r]:-}" "$field"; done | grep . | median
}
rate_cell() {  # KEY BASE: rate, its ratio to BASE, p99
    local rate p99
    rate=$(med "$1" passages_per_s)
    p99=$(med "$1" latency_p99_ms)
    [[ -n "$rate" ]] || { echo n/a; return; }
    echo "$rate ($(ratio "$rate" "$2")×), p99 $(or_na "$p99") ms"
}
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
    echo "# The commit's cost: kept statements and group commit"
    echo
    if ((tiny)); then echo "Smoke run (--tiny): the smallest size of every run; figures mean little."; echo; fi
    echo "- Date: $(date '+%Y-%m-%d %H:%M %Z'); $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'); produced by \`bench/commit.sh$( ((tiny)) && echo ' --tiny')\`"
    echo "- Machine: $(nproc) cores ($cpu); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- Pool of $pool attachments throughout; **keep**: statements kept per attachment (the"
    echo "  default); **compile**: \`keepStatements=0\`; **windowless**: \`groupCommit=1\` (the new"
    echo "  site's default: a passage alone commits at once, the others share the next commit);"
    echo "  **group N**: \`groupCommit=1\` with \`groupCommitMs=N\`. **relay 1, default**: one terminal"
    echo "  with the new site's default (pool and windowless group commit)."
    echo "- Medians of $rounds round(s) whose runs took turns; runs of ${run_s} s; the relay at"
    echo "  $many closed-loop terminals is set against direct at $direct_many threads, the relay at"
    echo "  1 terminal against direct at 1, the registration of $storm (with the new default) against"
    echo "  direct at $direct_many."
    echo "- Each cell: passages/s (against its own direct baseline), p99. Batch: the mean passages"
    echo "  per shared transaction in the last round."
    echo
    echo "| storage, mode | direct 1 | direct $direct_many | relay 1 | relay 1, default | keep | compile | windowless |$(for g in "${groups[@]}"; do echo -n " group $g |"; done) registration of $storm |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|$(for g in "${groups[@]}"; do echo -n "---:|"; done)---:|"
    for k in "${ran[@]}"; do
        d1=$(med "$k.direct1" passages_per_s)
        dm=$(med "$k.direct$direct_many" passages_per_s)
        line="| ${k/./, } | $(or_na "$d1") | $(or_na "$dm") | $(rate_cell "$k.one" "$d1") | $(rate_cell "$k.onew" "$d1") |"
        for v in "${variants[@]}"; do
            cell=$(rate_cell "$k.$v" "$dm")
            [[ ($v == g* || $v == w) && -n "${V[$k.$v.$rounds.batches]:-}" ]] && cell+=", batch ${V[$k.$v.$rounds.batches]}"
            line+=" $cell |"
        done
        r=$(jget "${J[$k.storm.idle]:-}" registered)
        s=$(jget "${J[$k.storm.idle]:-}" registration_s)
        if [[ -n "$r" && -n "$s" ]]; then
            rr=$(calc "$r / $s" 1)
            line+=" $rr/s ($(ratio "$rr" "$dm")×) |"
        else
            line+=" n/a |"
        fi
        echo "$line"
    done
    echo
    echo "SIGTERM with $crowd terminals connected (on the ${storages[0]}): exit; terminals that got \"SD\"; closing passages journaled; the line of passages cut"
    echo
    for k in "${ran[@]}"; do
        [[ $k == "${storages[0]}".* ]] || continue
        for v in keep "g${groups[0]}"; do
            echo "- ${k#*.}, $([[ $v == keep ]] && echo "pool" || echo "group ${v#g}"): $(vcell "$k.crowd.$v" sigterm_exit_s) s; SD $(jcell "$k.crowd.$v" sigterm sd_demands); journaled $(vcell "$k.crowd.$v" sigterm_sd_journaled); $(or_na "${V[$k.crowd.$v.sigterm_lost_line]:-}")"
        done
    done
    echo
    echo "Relay errors (M / timeouts / wrong answers), summed over every run: $(for k in "${!J[@]}"; do echo "${J[$k]}"; done | awk -F'"m_frames":' 'NF > 1 { split($2, a, /[,}]/); m += a[1] } END { printf "%d", m }') / $(for k in "${!J[@]}"; do echo "${J[$k]}"; done | awk -F'"timeouts":' 'NF > 1 { split($2, a, /[,}]/); t += a[1] } END { printf "%d", t }') / $(for k in "${!J[@]}"; do echo "${J[$k]}"; done | awk -F'"mismatches":' 'NF > 1 { split($2, a, /[,}]/); w += a[1] } END { printf "%d", w }')"
    if ((${#crashes[@]})); then
        echo
        for c in "${crashes[@]}"; do echo "- the server exited during $c"; done
    fi
} >"$root/report.md"

if ((!tiny)); then write_region "${KVT_BENCH_RESULTS:-$here/bench/RESULTS.md}" "bench/commit.sh" "$(cat "$root/report.md")"; fi
cat "$root/report.md"
if ((failures)); then
    note "$failures check(s) failed"
    exit 1
fi
