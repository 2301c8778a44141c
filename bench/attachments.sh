#!/usr/bin/env bash
# Shared attachments against one attachment per terminal, in three database modes: embedded
# SuperClassic (the default), embedded Super, and a Firebird 3 server on 127.0.0.1:3050.
#
#   bench/attachments.sh         full run (about 40 minutes); writes its part of
#                                bench/RESULTS.md
#   bench/attachments.sh --tiny  every scenario at its smallest size (about 1.5 minutes);
#                                prints its tables and writes no file
#
# Per mode: the direct baseline at several sizes (no KVT server running, as Super mode
# wants the file alone); a sweep of the pool's size at 256 closed-loop terminals, whose best
# figure chooses the pool; then for attachments=0 and for that pool: one terminal, 256
# terminals, planned events beside 256 terminals with the tick's longest step; and for the
# pool: a storm of 5,000 terminals (registration, memory, disconnect at once, SIGTERM) and a
# crowd of 10,000 (registration, a 60 s hold, disconnect at once, SIGTERM a second crowd).
# Embedded Super has no planned-event run: the load generator cannot open the file beside
# the server, by the very design of that mode.
#
# Environment (see also bench/run.sh): KVT_BUILD_DIR, KVT_FB_SERVER_PASSWORD, KVT_BENCH_PORT,
# KVT_BENCH_KEEP, KVT_BENCH_TMPDIR, KVT_BENCH_RESULTS, and
#   KVT_BENCH_MODES  "embedded super server" (default; with --tiny "embedded server"), or
#                    some of them
#   KVT_BENCH_POOLS  the pool sizes tried (default "2 4 8 16")
#   KVT_BENCH_STORM, KVT_BENCH_CROWD  terminals of the storm and of the crowd (5000, 10000)
#   KVT_BENCH_OWN_STORM  1: the storm with attachments=0 too (slow: minutes per mode)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$here/bench/lib.sh"
parse_args "${BASH_SOURCE[0]}" "$@"

if ((tiny)); then
    direct_sizes=(1 2)
    pools=(1 2)
    many=4
    run_s=1.5
    saturation_s=4
    event_terminals=5
    storm=20
    storm_hold_s=1
    crowd=30
    crowd_hold_s=2
else
    direct_sizes=(1 4 8 16)
    pools=(2 4 8 16)
    many=256
    run_s=15
    # Long enough for one full 60-tick statistics line of the server under that load.
    saturation_s=70
    event_terminals=200
    storm=5000
    storm_hold_s=20
    crowd=10000
    crowd_hold_s=60
fi
[[ -n "${KVT_BENCH_POOLS:-}" ]] && read -r -a pools <<<"$KVT_BENCH_POOLS"
storm=${KVT_BENCH_STORM:-$storm}
crowd=${KVT_BENCH_CROWD:-$crowd}
# The smoke leaves out embedded Super: the same steps as embedded SuperClassic, another engine
# mode, and a whole mode's worth of CI time.
default_modes="embedded super server"
((tiny)) && default_modes="embedded server"
read -r -a modes <<<"${KVT_BENCH_MODES:-$default_modes}"

bench_init
# A crowd needs a descriptor per terminal in the server and in the load generator.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < crowd + 200)); then
    note "only $(ulimit -n) descriptors per process: the crowd is cut to $(($(ulimit -n) - 200))"
    crowd=$(($(ulimit -n) - 200))
fi

# Operations let past the gate's limit by its stall relief, from the server's log lines.
reliefs() { { grep -o 'let in beyond the limit: [0-9]*' "$server_out" || true; } | awk -F': ' '{ s += $2 } END { print s + 0 }'; }

# The relay runs of one setting: relay_runs KEY.
relay_runs() {
    local key=$1
    start_server
    note "$key: relay, 1 terminal, $run_s s"
    run_loadgen --mode relay --port "$port" --terminals 1 --duration "$run_s" --timeout-ms 30000 \
        --server-pid "$server_pid"
    J[$key.relay1]=$json
    note "$key: relay, $many terminals, $run_s s"
    run_loadgen --mode relay --port "$port" --terminals "$many" --duration "$run_s" \
        --timeout-ms 30000 --server-pid "$server_pid"
    J[$key.relaymany]=$json
    check_server "relay runs"
    V[$key.reliefs]=$(reliefs)
    stop_server
}

# Planned events beside the closed-loop load, and the tick meanwhile: saturation KEY.
saturation() {
    local key=$1 bg bg_log=$work/saturation.$1.txt
    start_server
    note "$key: $many closed-loop terminals for $saturation_s s$([[ $mode != super ]] && echo ", planned events for $event_terminals")"
    KVT_DB_PASSWORD=$db_pw "$loadgen" --mode relay --port "$port" --terminals "$many" \
        --duration "$saturation_s" --timeout-ms 30000 --json >"$bg_log" 2>&1 &
    bg=$!
    if [[ $mode != super ]]; then
        sleep "$(calc "$saturation_s / 8" 1)"
        run_loadgen --mode events --port "$port" --terminals "$event_terminals" --first-id 3000 \
            "${dbopts[@]}" --linger 3
        J[$key.events]=$json
    fi
    wait "$bg" || true
    J[$key.saturation]=$(grep '^{' "$bg_log" | tail -n 1 || true)
    check_server "planned events under load"
    TICK[$key.saturation]=$(grep -o 'Tick :: klientu: .*' "$server_out" || true)
    V[$key.satreliefs]=$(reliefs)
    stop_server
}

run_mode() {
    setup_mode "$1"
    # The load generator's identifiers start at 1000.
    add_devices $((999 + (crowd > storm ? crowd : storm)))
    note "=== mode $mode: database $db_name"

    # The direct baseline, alone on the machine.
    for n in "${direct_sizes[@]}"; do
        note "$mode: direct, $n thread(s), $run_s s"
        run_loadgen --mode direct "${dbopts[@]}" --terminals "$n" --duration "$run_s"
        J[$mode.direct.$n]=$json
    done

    # The pool's size: the best passages per second at many terminals.
    local best="" best_rate=0 rate
    for p in "${pools[@]}"; do
        attachments=$p
        start_server
        note "$mode: pool sweep, attachments=$p, $many terminals, $run_s s"
        run_loadgen --mode relay --port "$port" --terminals "$many" --duration "$run_s" \
            --timeout-ms 30000 --server-pid "$server_pid"
        J[$mode.sweep.$p]=$json
        check_server "pool sweep at $p"
        stop_server
        rate=$(jget "$json" passages_per_s)
        if [[ -n "$rate" ]] && awk "BEGIN { exit !($rate > $best_rate) }"; then
            best=$p
            best_rate=$rate
        fi
    done
    [[ -n "$best" ]] || best=${pools[0]}
    V[$mode.pool]=$best

    for a in 0 "$best"; do
        attachments=$a
        relay_runs "$mode.$a"
        saturation "$mode.$a"
    done

    attachments=$best
    idle_storm "$mode.$best" "$storm" "$storm_hold_s"
    sigterm_crowd "$mode.$best" "$storm"
    idle_storm "$mode.$best.crowd" "$crowd" "$crowd_hold_s"
    sigterm_crowd "$mode.$best.crowd" "$crowd"
    if [[ "${KVT_BENCH_OWN_STORM:-0}" == 1 ]]; then
        attachments=0
        idle_storm "$mode.0" "$storm" "$storm_hold_s"
        sigterm_crowd "$mode.0" "$storm"
    fi
}

ran_modes=()
for m in "${modes[@]}"; do
    case "$m" in
        embedded | super) ;;
        server) prepare_fb_server || continue ;;
        *) die "unknown mode $m in KVT_BENCH_MODES" ;;
    esac
    run_mode "$m"
    ran_modes+=("$m")
done

# ------------------------------------------------------------------------------ report

# The columns: each mode with attachments=0 and with its pool.
columns=()
for m in "${ran_modes[@]}"; do columns+=("$m.0" "$m.${V[$m.pool]}"); done
header() {
    local text="" c
    for c in "${columns[@]}"; do
        if [[ ${c##*.} == 0 ]]; then text+=" ${c%%.*}, own |"; else text+=" ${c%%.*}, pool ${c##*.} |"; fi
    done
    echo "$text"
}
rule() { local text="" c; for c in "${columns[@]}"; do text+="---:|"; done; echo "$text"; }
row() {  # row LABEL FUNCTION: FUNCTION KEY for each column
    local out="| $1 |" c
    for c in "${columns[@]}"; do out+=" $("$2" "$c") |"; done
    echo "$out"
}
# Only the pool's columns carry the storms and the crowd.
pool_only() { [[ ${1##*.} != 0 || "${KVT_BENCH_OWN_STORM:-0}" == 1 ]]; }

best_direct() {
    local n
    for n in "${direct_sizes[@]}"; do jget "${J[${1%%.*}.direct.$n]:-}" passages_per_s; done | maximum
}
direct_at() { jget "${J[${1%%.*}.direct.$2]:-}" passages_per_s; }
many_rate() { or_na "$(jget "${J[$1.relaymany]:-}" passages_per_s)"; }
many_ratio() { ratio "$(jget "${J[$1.relaymany]:-}" passages_per_s)" "$(best_direct "$1")"; }
many_lat() { echo "$(jcell "$1" relaymany latency_p99_ms) / $(jcell "$1" relaymany latency_max_ms)"; }
many_err() { echo "$(jcell "$1" relaymany m_frames) / $(jcell "$1" relaymany timeouts) / $(jcell "$1" relaymany mismatches)"; }
one_rate() { or_na "$(jget "${J[$1.relay1]:-}" passages_per_s)"; }
one_ratio() { ratio "$(jget "${J[$1.relay1]:-}" passages_per_s)" "$(direct_at "$1" 1)"; }
relief_cell() { echo "$(vcell "$1" reliefs) / $(vcell "$1" satreliefs)"; }
reg_rate() {
    local r s
    r=$(jget "${J[$1.idle]:-}" registered)
    s=$(jget "${J[$1.idle]:-}" registration_s)
    [[ -n "$r" && -n "$s" ]] && calc "$r / $s" 1 || echo n/a
}
storm_reg() { pool_only "$1" && echo "$(reg_rate "$1")/s, $(ratio "$(reg_rate "$1")" "$(direct_at "$1" 8)")" || echo "—"; }
storm_idle() { pool_only "$1" && echo "$(jcell "$1" idle server_settle_s) s" || echo "—"; }
storm_term() {
    pool_only "$1" || { echo "—"; return; }
    echo "$(vcell "$1" sigterm_exit_s) s; SD $(jcell "$1" sigterm sd_demands), journaled $(vcell "$1" sigterm_sd_journaled)"
}
# Memory per terminal of both processes: the KVT server's growth, plus the Firebird server's.
mem_per() {
    local s d
    s=$(jget "${J[$1.idle]:-}" rss_per_terminal_kib)
    d=$(jget "${J[$1.idle]:-}" db_rss_per_terminal_kib)
    [[ -n "$s" ]] || { echo n/a; return; }
    [[ -n "$d" ]] && calc "$s + $d" 1 || echo "$s"
}
storm_mem() { pool_only "$1" && echo "$(mem_per "$1") KiB" || echo "—"; }
# Peak memory of both processes with the crowd held: the server's high-water mark, plus the
# Firebird server's resident memory once all registered.
crowd_mem() {
    local j=${J[$1.crowd.idle]:-} s d
    s=$(jget "$j" server_hwm_kib)
    d=$(jget "$j" db_registered_rss_kib)
    [[ -n "$s" ]] || { echo n/a; return; }
    calc "($s + ${d:-0}) / 1048576" 2
}
crowd_cell() {
    [[ ${1##*.} != 0 ]] || { echo "—"; return; }
    local j=${J[$1.crowd.idle]:-}
    echo "registered $(or_na "$(jget "$j" registered)") in $(or_na "$(jget "$j" registration_s)") s, dropped $(or_na "$(jget "$j" dropped)"), $(crowd_mem "$1") GiB, idle after $(or_na "$(jget "$j" server_settle_s)") s; SIGTERM: exit $(vcell "$1.crowd" sigterm_exit_s) s, SD $(jcell "$1.crowd" sigterm sd_demands), journaled $(vcell "$1.crowd" sigterm_sd_journaled)"
}
events_cell() {
    [[ ${1%%.*} == super ]] && { echo "impossible in Super"; return; }
    echo "$(jcell "$1" events delay_p99_ms) ms, once: $(jcell "$1" events exactly_once_ok)"
}
tick_max() {  # the largest tick max (ms) of the lines with the load's terminals connected
    awk -v want="$many" '
        { c = $0; sub(/.*klientu: /, "", c); m = $0; sub(/.*max: /, "", m)
          if (c + 0 >= want) { if (m + 0 > x) x = m + 0; n++ } }
        END { if (n) printf "%.1f", x / 1000; else print "n/a" }' <<<"${TICK[$1.saturation]:-}"
}
tick_cell() { echo "$(tick_max "$1") ms"; }
sat_cell() { echo "$(jcell "$1" saturation passages_per_s)/s, p99 $(jcell "$1" saturation latency_p99_ms) ms"; }
sweep_row() {
    local out="| $1 |" m
    for m in "${ran_modes[@]}"; do
        local j=${J[$m.sweep.$1]:-}
        if [[ -n "$j" ]]; then out+=" $(jget "$j" passages_per_s) ($(jget "$j" latency_p99_ms) / $(jget "$j" latency_max_ms) ms) |"; else out+=" n/a |"; fi
    done
    echo "$out"
}

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
mem=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
{
    echo "# Shared attachments and the engine's mode"
    echo
    if ((tiny)); then echo "Smoke run (--tiny): the smallest size of every scenario; figures mean little."; echo; fi
    echo "- Date: $(date '+%Y-%m-%d %H:%M %Z'); produced by \`bench/attachments.sh$( ((tiny)) && echo ' --tiny')\`"
    echo "- Machine: $(nproc) cores ($cpu), $mem memory; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- Modes: **embedded** = the engine in the server process, SuperClassic (the default);"
    echo "  **super** = the same engine in Super mode; **server** = a Firebird 3 server (Super) on"
    echo "  127.0.0.1:3050. **own** = \`attachments=0\`, one attachment per terminal behind the gate"
    echo "  (\`maxOperations\` 8); **pool N** = \`attachments=N\`, the size that the sweep below chose."
    echo "- The databases in \`$(dirname "$work")\` ($(df --output=fstype "$work" | tail -n 1))."
    echo "- Every run has the machine to itself but for the load generator; the direct baseline runs"
    echo "  with no KVT server. Relay and baseline runs last ${run_s} s; the closed loop has $many terminals."
    echo
    echo "## The pool's size at $many closed-loop terminals"
    echo
    echo "passages/s (p99 / max ms)"
    echo
    echo "| attachments |$(for m in "${ran_modes[@]}"; do echo -n " $m |"; done)"
    echo "|---:|$(for m in "${ran_modes[@]}"; do echo -n "---:|"; done)"
    for p in "${pools[@]}"; do sweep_row "$p"; done
    echo
    echo "Direct baseline, passages/s by threads:$(for m in "${ran_modes[@]}"; do echo -n " $m"; for n in "${direct_sizes[@]}"; do echo -n " $n: $(or_na "$(direct_at "$m" "$n")")"; done; echo -n ";"; done)"
    echo
    echo "## The figures"
    echo
    echo "| measure |$(header)"
    echo "|---|$(rule)"
    row "relay/s at $many terminals" many_rate
    row "the same against the best direct figure at any size" many_ratio
    row "relay p99 / max ms at $many" many_lat
    row "relay M / timeouts / wrong answers at $many" many_err
    row "stall reliefs' operations: relay runs / beside the events" relief_cell
    row "relay/s at 1 terminal" one_rate
    row "the same against direct at 1" one_ratio
    row "registration of $storm: rate, against direct at 8" storm_reg
    row "back to idle after $storm disconnect at once" storm_idle
    row "SIGTERM with $storm connected" storm_term
    row "memory per terminal at $storm, both processes" storm_mem
    row "$crowd terminals: register, hold ${crowd_hold_s} s, disconnect at once, SIGTERM a second crowd" crowd_cell
    row "planned events for $event_terminals beside $many terminals: p99, exactly once" events_cell
    row "the closed loop meanwhile" sat_cell
    row "longest tick beside $many terminals" tick_cell
    echo
    echo "Server tick statistics beside the load (every 60 ticks):"
    for c in "${columns[@]}"; do
        t=${TICK[$c.saturation]:-}
        echo "- $c: $([[ -n "$t" ]] && tr '\n' ';' <<<"$t" | sed 's/Tick :: //g; s/;$//' || echo none)"
    done
    if ((${#crashes[@]})); then
        echo
        echo "## Server failures"
        echo
        for c in "${crashes[@]}"; do echo "- the server exited during $c"; done
    fi
} >"$work/report.md"

if ((!tiny)); then write_region "${KVT_BENCH_RESULTS:-$here/bench/RESULTS.md}" "bench/attachments.sh" "$(cat "$work/report.md")"; fi
cat "$work/report.md"
if ((failures)); then
    note "$failures check(s) failed"
    exit 1
fi
