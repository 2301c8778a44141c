#!/usr/bin/env bash
# Benchmark of the KVT server against the direct database baseline, on loopback, in two
# database modes: embedded (the engine inside the server) and a Firebird 3 server in its
# default mode reached over TCP on 127.0.0.1:3050.
#
#   bench/run.sh           full run (about 25 minutes); writes bench/RESULTS.md
#   bench/run.sh --tiny    every scenario at its smallest size (about 2 minutes); writes its
#                          results to a temporary file and prints them
#
# Environment:
#   KVT_BUILD_DIR    build folder with program/kvt-server and tools/kvt-loadgen; without it the
#                    script builds both in <repo>/build
#   KVT_BENCH_MODES  "embedded server" (default), or one of them
#   KVT_FB_SERVER_PASSWORD  SYSDBA password of the Firebird server. When the server already
#                    answers on 3050 it is used as it is, never restarted; when none runs,
#                    scripts/fb-server.sh starts one (as root; a random password when none
#                    is given) and the script stops it again at the end. A server that runs
#                    without this variable cannot be logged into: the server mode is skipped.
#   KVT_BENCH_PORT   first port to try for the KVT server (default a random one from 18800
#                    to 22799; the next free one is used)
#   KVT_BENCH_KEEP   1 keeps the temporary folder (databases, settings, server logs)
#   KVT_BENCH_TMPDIR where that folder goes (default /tmp); /dev/shm takes the disk's flushes
#                    out of the figures, for a machine whose disk other work shares
#   KVT_BENCH_REPS, KVT_BENCH_SWEEP ("4 8 16"), KVT_BENCH_STORM  a shorter run: rounds of the
#                    throughput runs, the limits tried, terminals of the storms
#   KVT_BENCH_RESULTS  where the full run writes its tables (default bench/RESULTS.md)
#   KVT_BENCH_ATTACHMENTS  the server's [Database Settings] attachments: 0 (default) one
#                    attachment per terminal, N a pool of N shared attachments
#
# Every figure comes from kvt-loadgen's JSON line or from /proc; ratios compare runs made one
# after the other in the same mode on the same database.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$here/bench/lib.sh"
parse_args "${BASH_SOURCE[0]}" "$@"

bench_init
attachments=${KVT_BENCH_ATTACHMENTS:-0}

# ------------------------------------------------------------------------------ sizes

if ((tiny)); then
    throughput_sizes=(1 2)
    run_s=1.5
    reps=1
    sweep_limits=(1 4)
    sweep_terminals=4
    latency_s=1.5
    event_terminals=5
    saturation_terminals=4
    saturation_s=4
    storm=20
    hold_s=2
    linger_s=1
else
    throughput_sizes=(1 8 64 256)
    run_s=10
    # Relay and direct alternate; the median of the rounds keeps one slow stretch of the
    # disk from deciding a ratio.
    reps=2
    sweep_limits=(2 4 8 16 10000)
    sweep_terminals=256
    latency_s=10
    event_terminals=200
    saturation_terminals=256
    # Long enough for one full 60-tick statistics line of the server under that load.
    saturation_s=70
    storm=5000
    hold_s=20
    linger_s=3
fi
# A run cut to fit the time at hand: fewer rounds, fewer limits, a smaller storm.
reps=${KVT_BENCH_REPS:-$reps}
[[ -n "${KVT_BENCH_SWEEP:-}" ]] && read -r -a sweep_limits <<<"$KVT_BENCH_SWEEP"
storm=${KVT_BENCH_STORM:-$storm}
latency_rate_ms=10
read -r -a modes <<<"${KVT_BENCH_MODES:-embedded server}"


# The values of one key over the rounds: values KEY PREFIX (J["PREFIX.1"], J["PREFIX.2"], ...)
values() {
    local rep v
    for rep in $(seq 1 "$reps"); do
        v=$(jget "${J[$2.$rep]:-}" "$1")
        [[ -n "$v" ]] && echo "$v"
    done
    return 0
}

run_mode() {
    setup_mode "$1"
    note "=== mode $mode: database $db_name"

    # 1. The gate's limit against throughput and latency, one server per limit.
    for limit in "${sweep_limits[@]}"; do
        start_server "$limit"
        note "$mode: gate sweep, maxOperations=$limit, $sweep_terminals terminals, ${run_s} s"
        run_loadgen --mode relay --port "$port" --terminals "$sweep_terminals" --duration "$run_s" \
            --timeout-ms 30000 --server-pid "$server_pid"
        J[$mode.sweep.$limit]=$json
        check_server "gate sweep at $limit"
        stop_server
    done

    # 2. Throughput at the default limit, relay and direct alternating.
    start_server
    for n in "${throughput_sizes[@]}"; do
        for rep in $(seq 1 "$reps"); do
            note "$mode: throughput, $n terminal(s), relay then direct (round $rep of $reps)"
            run_loadgen --mode relay --port "$port" --terminals "$n" --duration "$run_s" \
                --timeout-ms 30000 --server-pid "$server_pid"
            J[$mode.relay.$n.$rep]=$json
            check_server "relay at $n terminals"
            run_loadgen --mode direct "${dbopts[@]}" --terminals "$n" --duration "$run_s"
            J[$mode.direct.$n.$rep]=$json
            check_server "direct at $n terminals"
            expect_positive "$mode relay passages at $n" "$(jget "${J[$mode.relay.$n.$rep]}" passages)"
            expect_positive "$mode direct passages at $n" "$(jget "${J[$mode.direct.$n.$rep]}" passages)"
        done
    done

    # 3. Latency at light load.
    note "$mode: latency, 1 terminal, one passage every $latency_rate_ms ms"
    run_loadgen --mode relay --port "$port" --terminals 1 --rate-ms "$latency_rate_ms" \
        --duration "$latency_s" --server-pid "$server_pid"
    J[$mode.latrelay]=$json
    run_loadgen --mode direct "${dbopts[@]}" --terminals 1 \
        --rate-ms "$latency_rate_ms" --duration "$latency_s"
    J[$mode.latdirect]=$json
    check_server "latency"

    # 4. Planned events alone, then under the closed-loop load of many terminals; the
    # server's tick statistics line of that stretch shows the tick under saturation.
    note "$mode: planned events, $event_terminals terminals"
    run_loadgen --mode events --port "$port" --terminals "$event_terminals" --first-id 3000 \
        "${dbopts[@]}" --linger "$linger_s" --server-pid "$server_pid"
    J[$mode.events]=$json
    check_server "planned events"
    expect_positive "$mode events delivered" "$(jget "${J[$mode.events]}" delivered)"
    stop_server
    start_server
    note "$mode: planned events under $saturation_terminals closed-loop terminals (${saturation_s} s)"
    local bg_log=$work/saturation.$mode.txt
    KVT_DB_PASSWORD=$db_pw "$loadgen" --mode relay --port "$port" --terminals "$saturation_terminals" \
        --duration "$saturation_s" --timeout-ms 30000 --json >"$bg_log" 2>&1 &
    local bg=$!
    sleep "$(calc "$saturation_s / 8" 1)"
    run_loadgen --mode events --port "$port" --terminals "$event_terminals" --first-id 3000 \
        "${dbopts[@]}" --linger "$linger_s"
    J[$mode.eventsload]=$json
    wait "$bg" || true
    J[$mode.saturation]=$(grep '^{' "$bg_log" | tail -n 1 || true)
    check_server "planned events under load"
    TICK[$mode.saturation]=$(grep -o 'Tick :: klientu: .*' "$server_out" || true)
    if [[ $mode == embedded ]]; then
        V[$mode.lockstats]=$(FIREBIRD=${FIREBIRD:-$("$server_bin" --firebird-root)} timeout 20 fb_lock_print -d "$db" 2>/dev/null |
            grep -E 'Enqs:|Deadlock scans:|Acquires:|Mutex wait:' | sed 's/^[[:space:]]*//') || true
    fi
    stop_server

    # 5. The database's own attach rate, with no KVT server running: the baseline of a
    # connection storm, and the bare cost of an attachment.
    local fbpid_args=()
    [[ $mode == server && -n "$fb_pid" ]] && fbpid_args=(--server-pid "$fb_pid")
    note "$mode: attach baseline, $storm attachments"
    run_loadgen --mode attach "${dbopts[@]}" --terminals "$storm" "${fbpid_args[@]}"
    J[$mode.attach]=$json
    # The same with one passage on each new attachment, as a registration makes: what an
    # attachment costs once it has run the passage procedure. At the end each makes its
    # "SD" passage and detaches: the database's own cost of a disconnect storm.
    note "$mode: attach baseline with one passage each, $storm attachments"
    run_loadgen --mode attach "${dbopts[@]}" --terminals "$storm" --first-passage \
        --closing-passage "${fbpid_args[@]}"
    J[$mode.attachpass]=$json

    # 6. A connection storm, the idle hold, then a disconnect storm (all close at once).
    idle_storm "$mode" "$storm" "$hold_s"

    # 7. SIGTERM with every terminal connected.
    sigterm_crowd "$mode" "$storm"
}

# ------------------------------------------------------------------------------ report

ran_modes=()
for m in "${modes[@]}"; do
    case "$m" in
        embedded) ;;
        server) prepare_fb_server || continue ;;
        *) die "unknown mode $m in KVT_BENCH_MODES" ;;
    esac
    run_mode "$m"
    ran_modes+=("$m")
done

if ((tiny)); then
    results=$(mktemp /tmp/kvt-bench-results.XXXXXX.md)
else
    results=${KVT_BENCH_RESULTS:-$here/bench/RESULTS.md}
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
mem=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)

# A cell per ran mode: cells FUNCTION ARGS... calls FUNCTION MODE ARGS... for each mode.
cells() {
    local f=$1 out="" m
    shift
    for m in "${ran_modes[@]}"; do out+=" $("$f" "$m" "$@") |"; done
    echo "$out"
}
mode_header() {
    local text="" m
    for m in "${ran_modes[@]}"; do text+=" $m $1 |"; done
    echo "$text"
}
rule() {
    local text="" m
    for m in "${ran_modes[@]}"; do text+="---:|"; done
    echo "$text"
}

tp_relay() { or_na "$(values passages_per_s "$1.relay.$2" | median)"; }
tp_direct() { or_na "$(values passages_per_s "$1.direct.$2" | median)"; }
tp_ratio() { ratio "$(values passages_per_s "$1.relay.$2" | median)" "$(values passages_per_s "$1.direct.$2" | median)"; }
tp_lat() { echo "$(values latency_p50_ms "$1.$2.$3" | median) / $(values latency_p99_ms "$1.$2.$3" | median) / $(values latency_max_ms "$1.$2.$3" | maximum)"; }
tp_err() { echo "$(values m_frames "$1.relay.$2" | total) / $(values timeouts "$1.relay.$2" | total) / $(values mismatches "$1.relay.$2" | total)"; }
best_direct() {
    local n
    for n in "${throughput_sizes[@]}"; do values passages_per_s "$1.direct.$n" | median; done | maximum
}
sweep_cell() {
    local j=${J[$1.sweep.$2]:-}
    [[ -n "$j" ]] || { echo n/a; return; }
    echo "$(jget "$j" passages_per_s) ($(jget "$j" latency_p99_ms) / $(jget "$j" latency_max_ms) ms)"
}
jcell() { or_na "$(jget "${J[$1.$2]:-}" "$3")"; }
vcell() { or_na "${V[$1.$2]:-}"; }
kib_div() {  # value-kib divisor -> per-unit KiB
    [[ -n "$1" && -n "$2" ]] && awk "BEGIN { exit !($2 > 0) }" && calc "$1 / $2" 1 || echo n/a
}
reg_rate() {
    local r s
    r=$(jget "${J[$1.idle]:-}" registered)
    s=$(jget "${J[$1.idle]:-}" registration_s)
    [[ -n "$r" && -n "$s" ]] && calc "$r / $s" 1 || echo n/a
}
reg_ratio() { ratio "$(reg_rate "$1")" "$(jget "${J[$1.attach]:-}" attach_per_s)"; }
# Against what a registration does in the database: an attach and one passage.
reg_ratio_pass() { ratio "$(reg_rate "$1")" "$(jget "${J[$1.attachpass]:-}" attach_per_s)"; }
# Memory per terminal of both processes together: the KVT server's growth, plus the
# Firebird server's in server mode.
mem_both() {
    local s d
    s=$(jget "${J[$1.idle]:-}" rss_per_terminal_kib)
    d=$(jget "${J[$1.idle]:-}" db_rss_per_terminal_kib)
    [[ -n "$s" ]] || { echo n/a; return; }
    if [[ $1 == server ]]; then [[ -n "$d" ]] && calc "$s + $d" 1 || echo n/a; else echo "$s"; fi
}
mem_bare() {
    local c d
    c=$(jget "${J[$1.attach]:-}" client_rss_per_attachment_kib)
    d=$(jget "${J[$1.attach]:-}" db_rss_per_attachment_kib)
    [[ -n "$c" ]] || { echo n/a; return; }
    if [[ $1 == server ]]; then [[ -n "$d" ]] && calc "$c + $d" 1 || echo n/a; else echo "$c"; fi
}
tick_max() {  # the largest tick max (ms) of the lines with at least want clients
    awk -v want="$2" '
        { c = $0; sub(/.*klientu: /, "", c); m = $0; sub(/.*max: /, "", m)
          if (c + 0 >= want) { if (m + 0 > x) x = m + 0; n++ } }
        END { if (n) printf "%.1f", x / 1000; else print "n/a" }' <<<"${TICK[$1.$3]:-}"
}
tick_lines() { local t=${TICK[$1.$2]:-}; [[ -n "$t" ]] && tr '\n' ';' <<<"$t" | sed 's/Tick :: //g; s/;$//' || echo none; }

{
    echo "# KVT server benchmark results"
    echo
    if ((tiny)); then echo "Smoke run (--tiny): the smallest size of every scenario; figures mean little."; echo; fi
    echo "- Date: $(date '+%Y-%m-%d %H:%M %Z')"
    echo "- Machine: $(nproc) cores ($cpu), $mem memory, kernel $(uname -r); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- Modes: **embedded** = the engine inside the server process, SuperClassic, as the"
    echo "  program runs by default; **server** = a Firebird 3 server in its default mode (Super)"
    echo "  on 127.0.0.1:3050, reached over TCP by the KVT server and by the baseline alike."
    echo "  Fresh sample database per mode, forced writes on."
    echo "- The load generator, the KVT server and the database share the same $(nproc) cores."
    echo "- Produced by \`bench/run.sh$( ((tiny)) && echo ' --tiny')\`; every figure comes from \`kvt-loadgen --json\` or /proc."
    echo
    echo "## 1. The gate's limit (\`maxOperations\`) at $sweep_terminals closed-loop terminals, ${run_s} s each"
    echo
    echo "passages/s (p99 / max ms); 10000 means no limit in practice."
    echo
    echo "| maxOperations |$(mode_header "")"
    echo "|---:|$(rule)"
    for l in "${sweep_limits[@]}"; do echo "| $l |$(cells sweep_cell "$l")"; done
    echo
    echo "## 2. Throughput at the default limit (closed loop, ${run_s} s per run, median of $reps alternating runs)"
    echo
    echo "| terminals |$(mode_header "relay/s") $(mode_header "direct/s") $(mode_header "relay/direct")"
    echo "|---:|$(rule)$(rule)$(rule)"
    for n in "${throughput_sizes[@]}"; do
        echo "| $n |$(cells tp_relay "$n")$(cells tp_direct "$n")$(cells tp_ratio "$n")"
    done
    echo
    echo "| terminals |$(mode_header "relay p50 / p99 / max ms") $(mode_header "direct p50 / p99 / max ms") $(mode_header "relay M / timeouts / wrong")"
    echo "|---:|$(rule)$(rule)$(rule)"
    for n in "${throughput_sizes[@]}"; do
        echo "| $n |$(cells tp_lat relay "$n")$(cells tp_lat direct "$n")$(cells tp_err "$n")"
    done
    echo
    echo "Best direct figure at any size:$(for m in "${ran_modes[@]}"; do echo -n " $m $(or_na "$(best_direct "$m")")/s;"; done)"
    echo
    echo "## 3. Latency at light load (1 terminal, one passage every $latency_rate_ms ms, ${latency_s} s)"
    echo
    echo "| path |$(mode_header "p50 ms") $(mode_header "p99 ms") $(mode_header "max ms")"
    echo "|---|$(rule)$(rule)$(rule)"
    for p in latrelay latdirect; do
        echo "| ${p#lat} |$(cells jcell "$p" latency_p50_ms)$(cells jcell "$p" latency_p99_ms)$(cells jcell "$p" latency_max_ms)"
    done
    echo
    echo "## 4. Planned events ($event_terminals terminals, one event each, inserted in one transaction)"
    echo
    echo "| run |$(mode_header "exactly once") $(mode_header "p50 ms") $(mode_header "p99 ms") $(mode_header "max ms")"
    echo "|---|$(rule)$(rule)$(rule)$(rule)"
    for p in events eventsload; do
        label="alone"
        [[ $p == eventsload ]] && label="beside $saturation_terminals closed-loop terminals"
        echo "| $label |$(cells jcell "$p" exactly_once_ok)$(cells jcell "$p" delay_p50_ms)$(cells jcell "$p" delay_p99_ms)$(cells jcell "$p" delay_max_ms)"
    done
    echo
    echo "The closed-loop load meanwhile:$(for m in "${ran_modes[@]}"; do echo -n " $m $(jcell "$m" saturation passages_per_s)/s, p99 $(jcell "$m" saturation latency_p99_ms) ms, max $(jcell "$m" saturation latency_max_ms) ms;"; done)"
    echo
    echo "Server tick under that load (statistics line every 60 ticks):"
    for m in "${ran_modes[@]}"; do echo "- $m: $(tick_lines "$m" saturation)"; done
    echo
    echo "## 5. Storms ($storm terminals)"
    echo
    echo "| figure |$(mode_header "")"
    echo "|---|$(rule)"
    echo "| attach baseline: attachments/s ($(jcell "${ran_modes[0]}" attach window) at a time) |$(cells jcell attach attach_per_s)"
    echo "| attach baseline: one attach p50 / p99 ms |$(for m in "${ran_modes[@]}"; do echo -n " $(jcell "$m" attach attach_p50_ms) / $(jcell "$m" attach attach_p99_ms) |"; done)"
    echo "| attach + one passage baseline: attachments/s |$(cells jcell attachpass attach_per_s)"
    echo "| the same: an \"SD\" passage and the detach of each, s (a disconnect storm without a KVT server) |$(cells jcell attachpass detach_s)"
    echo "| registered |$(cells jcell idle registered)"
    echo "| registration s (first connect to last answer, 64 connecting at a time) |$(cells jcell idle registration_s)"
    echo "| registrations/s |$(cells reg_rate)"
    echo "| registration rate / attach rate |$(cells reg_ratio)"
    echo "| registration rate / attach + one passage rate |$(cells reg_ratio_pass)"
    echo "| dropped during the hold |$(cells jcell idle dropped)"
    echo "| server threads held |$(cells jcell idle server_threads)"
    echo "| disconnect storm: back to idle threads after s |$(cells jcell idle server_settle_s)"
    echo "| SIGTERM: exit after s |$(cells vcell sigterm_exit_s)"
    echo "| SIGTERM: terminals that got \"SD\" |$(cells jcell sigterm sd_demands)"
    echo "| SIGTERM: \"SD\" passages journaled |$(cells vcell sigterm_sd_journaled)"
    echo "| SIGTERM: passages cut by the deadline (server log) |$(for m in "${ran_modes[@]}"; do l=${V[$m.sigterm_lost_line]:-}; echo -n " ${l:-none logged} |"; done)"
    echo
    echo "## 6. Memory per terminal at $storm terminals"
    echo
    echo "| figure |$(mode_header "KiB")"
    echo "|---|$(rule)"
    echo "| KVT server RSS growth per terminal |$(cells jcell idle rss_per_terminal_kib)"
    echo "| Firebird server RSS growth per terminal |$(cells jcell idle db_rss_per_terminal_kib)"
    echo "| both processes per terminal |$(cells mem_both)"
    echo "| bare attachment: client process RSS per attachment (attach baseline) |$(cells jcell attach client_rss_per_attachment_kib)"
    echo "| bare attachment: Firebird server RSS per attachment |$(cells jcell attach db_rss_per_attachment_kib)"
    echo "| bare attachment, both |$(cells mem_bare)"
    echo "| attachment after one passage: client process RSS per attachment |$(cells jcell attachpass client_rss_per_attachment_kib)"
    echo "| attachment after one passage: Firebird server RSS per attachment |$(cells jcell attachpass db_rss_per_attachment_kib)"
    echo
    echo "In embedded mode the engine lives in the KVT server, so its RSS holds the attachments."
    echo
    for m in "${ran_modes[@]}"; do
        if [[ -n "${V[$m.lockstats]:-}" ]]; then
            echo "The embedded engine's lock table after scenarios 2 to 4 (\`fb_lock_print\`):"
            echo
            echo '```'
            echo "${V[$m.lockstats]}"
            echo '```'
            echo
        fi
    done
    if ((${#crashes[@]})); then
        echo "## Server failures"
        echo
        for c in "${crashes[@]}"; do echo "- the server exited during $c"; done
        echo
    fi
    if ((!tiny)); then
        echo "## Targets"
        echo
        verdict() { awk "BEGIN { exit !($1) }" 2>/dev/null && echo met || echo missed; }
        echo "| target |$(mode_header "measured") $(mode_header "result")"
        echo "|---|$(rule)$(rule)"
        t_ratio() { ratio "$(values passages_per_s "$1.relay.256" | median)" "$(best_direct "$1")"; }
        t_ratio_v() { local r; r=$(t_ratio "$1"); [[ $r == n/a ]] && echo n/a || verdict "$r >= 0.9"; }
        echo "| relay/s at 256 ≥ 0.9 × best direct |$(cells t_ratio)$(cells t_ratio_v)"
        t_p99() { echo "$(values latency_p99_ms "$1.relay.256" | median) / $(values latency_max_ms "$1.relay.256" | maximum) ms"; }
        t_p99_v() {
            local p x
            p=$(values latency_p99_ms "$1.relay.256" | median)
            x=$(values latency_max_ms "$1.relay.256" | maximum)
            [[ -n "$p" && -n "$x" ]] && verdict "$p <= 1000 && $x <= 3000" || echo n/a
        }
        echo "| relay p99 ≤ 1 s / max ≤ 3 s at 256 |$(cells t_p99)$(cells t_p99_v)"
        t_max64() { echo "$(values latency_max_ms "$1.relay.64" | maximum) ms"; }
        t_max64_v() { local x; x=$(values latency_max_ms "$1.relay.64" | maximum); [[ -n "$x" ]] && verdict "$x <= 2000" || echo n/a; }
        echo "| relay max ≤ 2 s at 64 |$(cells t_max64)$(cells t_max64_v)"
        t_idle() { echo "$(jcell "$1" idle server_settle_s) s"; }
        t_idle_v() { local s; s=$(jget "${J[$1.idle]:-}" server_settle_s); [[ -n "$s" ]] && verdict "$s >= 0 && $s <= 30" || echo n/a; }
        echo "| back to idle ≤ 30 s after $storm disconnect at once |$(cells t_idle)$(cells t_idle_v)"
        t_term() { echo "$(vcell "$1" sigterm_exit_s) s, SD $(jcell "$1" sigterm sd_demands), journaled $(vcell "$1" sigterm_sd_journaled)"; }
        t_term_v() {
            local e d j
            e=${V[$1.sigterm_exit_s]:-}
            d=$(jget "${J[$1.sigterm]:-}" sd_demands)
            j=${V[$1.sigterm_sd_journaled]:-}
            [[ -n "$e" && -n "$d" && -n "$j" && "$e" != ">"* ]] && verdict "$e <= 30 && $d == $storm && $j == $storm" || echo missed
        }
        echo "| SIGTERM with $storm: exit ≤ 30 s, every SD sent and journaled |$(cells t_term)$(cells t_term_v)"
        t_reg_v() { local r; r=$(reg_ratio "$1"); [[ $r == n/a ]] && echo n/a || verdict "$r >= 0.9"; }
        echo "| registration rate ≥ 0.9 × attach rate |$(cells reg_ratio)$(cells t_reg_v)"
        t_mem() { echo "$(mem_both "$1") vs $(mem_bare "$1") + 128"; }
        t_mem_v() { local a b; a=$(mem_both "$1"); b=$(mem_bare "$1"); [[ $a != n/a && $b != n/a ]] && verdict "$a <= $b + 128" || echo n/a; }
        echo "| memory per terminal ≤ bare attachment + 128 KiB |$(cells t_mem)$(cells t_mem_v)"
        t_ev() { echo "$(jcell "$1" events delay_p99_ms) / $(jcell "$1" eventsload delay_p99_ms) ms, once: $(jcell "$1" events exactly_once_ok)/$(jcell "$1" eventsload exactly_once_ok)"; }
        t_ev_v() {
            local a b oa ob
            a=$(jget "${J[$1.events]:-}" delay_p99_ms)
            b=$(jget "${J[$1.eventsload]:-}" delay_p99_ms)
            oa=$(jget "${J[$1.events]:-}" exactly_once_ok)
            ob=$(jget "${J[$1.eventsload]:-}" exactly_once_ok)
            [[ -n "$a" && -n "$b" ]] && verdict "$a < 1200 && $b < 1200 && \"$oa\" == \"yes\" && \"$ob\" == \"yes\"" || echo n/a
        }
        echo "| planned events p99 < 1.2 s, exactly once, alone / under load |$(cells t_ev)$(cells t_ev_v)"
        echo
    fi
} >"$work/report.md"

if ((tiny)); then
    cp "$work/report.md" "$results"
else
    write_region "$results" "bench/run.sh" "$(cat "$work/report.md")"
fi
cat "$work/report.md"
note "results written to $results"
if ((failures)); then
    note "$failures check(s) failed"
    exit 1
fi
