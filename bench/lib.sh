# Shared by the benchmark scripts (sourced, never run): the programs, the work folder, the
# database modes, the KVT server's start and stop, the load generator's runs and the
# arithmetic on their figures. The sourcing script sets `here` (the repository) first.
#
# Database modes: embedded (the engine inside the server, SuperClassic), super (the same in
# Super mode: the file is the server's alone) and server (a Firebird server on
# 127.0.0.1:3050 over TCP). `attachments` and `embedded_mode` go into the server's settings.

die() {
    echo "bench: $*" >&2
    exit 1
}
note() { echo "bench: $*" >&2; }
# The comment block at the top of a script, without its first line.
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$1"; }

# The scripts' one argument: parse_args SCRIPT [ARG] sets tiny, or prints the help and exits.
tiny=0
parse_args() {
    case "${2:-}" in
        --tiny) tiny=1 ;;
        "") ;;
        -h | --help)
            usage "$1"
            exit 0
            ;;
        *)
            echo "bench: unknown argument $2 (try --help)" >&2
            exit 2
            ;;
    esac
}

# Results, keyed "key.scenario.detail" (the key is the mode, or the mode and the setting).
declare -A J     # JSON lines of kvt-loadgen
declare -A V     # single figures measured by the script
declare -A TICK  # tick statistics lines

server_pid=""
started_fb=0
failures=0
crashes=()

stop_server() {
    [[ -n "$server_pid" ]] || return 0
    if kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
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
    if ((started_fb)); then "$here/scripts/fb-server.sh" stop >&2 || true; fi
    if [[ "${KVT_BENCH_KEEP:-0}" == 1 ]]; then
        note "kept $work"
    else
        rm -rf "$work"
    fi
}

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

fb_port_open() { (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; }

# The programs (built when missing), the work folder, the traps and a free port.
bench_init() {
    if [[ -n "${KVT_BUILD_DIR:-}" ]]; then
        build=$KVT_BUILD_DIR
        if [[ ! -x "$build/program/kvt-server" || ! -x "$build/tools/kvt-loadgen" ]]; then
            cmake --build "$build" --target kvt-server kvt-loadgen >&2
        fi
    else
        build=$here/build
        [[ -f "$build/CMakeCache.txt" ]] || cmake -S "$here" -B "$build" >&2
        cmake --build "$build" --target kvt-server kvt-loadgen >&2
    fi
    server_bin=$build/program/kvt-server
    loadgen=$build/tools/kvt-loadgen
    [[ -x "$server_bin" ]] || die "no server program at $server_bin"
    [[ -x "$loadgen" ]] || die "no load generator at $loadgen"

    work=$(mktemp -d "${KVT_BENCH_TMPDIR:-/tmp}/kvt-bench.XXXXXX")
    # The Firebird server (user firebird) must reach its database folder inside.
    chmod 0711 "$work"
    trap cleanup EXIT
    trap 'exit 130' INT TERM

    # A first port of its own per run, so that two runs on one machine do not meet.
    port=${KVT_BENCH_PORT:-$((18800 + RANDOM % 4000))}
    for _ in $(seq 1 100); do
        port_in_use "$port" || break
        port=$((port + 1))
    done
    port_in_use "$port" && die "no free port from ${KVT_BENCH_PORT:-$port} on"
    return 0
}

# The Firebird server: reuse a running one, or start one when none runs.
fb_pid=""
prepare_fb_server() {
    if fb_port_open; then
        if [[ -z "${KVT_FB_SERVER_PASSWORD:-}" ]]; then
            note "a Firebird server answers on 3050 but KVT_FB_SERVER_PASSWORD is not set: server mode skipped"
            return 1
        fi
        note "using the Firebird server that runs on 127.0.0.1:3050"
    else
        [[ $(id -u) -eq 0 ]] || {
            note "no Firebird server runs and starting one needs root: server mode skipped"
            return 1
        }
        if [[ -z "${KVT_FB_SERVER_PASSWORD:-}" ]]; then
            KVT_FB_SERVER_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
            export KVT_FB_SERVER_PASSWORD
        fi
        "$here/scripts/fb-server.sh" start >&2 || {
            note "cannot start a Firebird server: server mode skipped"
            return 1
        }
        started_fb=1
    fi
    fb_pid=$(cat /run/firebird3.0/firebird.pid 2>/dev/null || true)
    [[ -n "$fb_pid" ]] || fb_pid=$(pgrep -x firebird | head -n 1 || true)
    return 0
}

# Per mode: the database, the name the programs open it by, and the settings file.
mode=""
db=""
db_name=""
db_pw=""
attachments=0
embedded_mode=SuperClassic
group_ms=0         # [Database Settings] groupCommitMs
group_on=""        # [Database Settings] groupCommit (empty: not written)
keep_statements=1  # [Database Settings] keepStatements
setup_mode() {
    mode=$1
    embedded_mode=SuperClassic
    case $mode in
        embedded | super)
            [[ $mode == super ]] && embedded_mode=Super
            db=$work/$mode/kvt.fdb
            mkdir -p "$work/$mode"
            "$here/scripts/create-db.sh" "$db" >&2
            db_name=$db
            db_pw=""
            ;;
        server)
            install -d -o firebird -g firebird -m 0770 "$work/server"
            db=$work/server/kvt.fdb
            "$here/scripts/create-db.sh" "$db" >&2
            chown firebird:firebird "$db"
            db_name=127.0.0.1/3050:$db
            db_pw=$KVT_FB_SERVER_PASSWORD
            ;;
        *) die "unknown database mode $mode" ;;
    esac
    # The load generator's options that open the mode's database directly.
    dbopts=(--database "$db_name")
    [[ $mode == server ]] || dbopts+=(--embedded-mode "$embedded_mode")
}

write_ini() {  # [maxOperations]
    {
        printf '[Settings]\nPort=%s\nIPs=1\nIP1=127.0.0.1\n\n[Database Settings]\n' "$port"
        printf 'name=%s\nuser=SYSDBA\ncharSet=UTF8\n' "$db"
        if [[ $mode == server ]]; then printf 'serverName=127.0.0.1\nport=3050\npwd=%s\n' "$db_pw"; fi
        if [[ -n "${1:-}" ]]; then printf 'maxOperations=%s\n' "$1"; fi
        printf 'attachments=%s\nembeddedMode=%s\n' "$attachments" "$embedded_mode"
        printf 'groupCommitMs=%s\nkeepStatements=%s\n' "$group_ms" "$keep_statements"
        if [[ -n "$group_on" ]]; then printf 'groupCommit=%s\n' "$group_on"; fi
        # The tick statistics lines that the capacity runs read.
        printf '\n[Log]\nLogTickStatistics=1\n'
    } >"$work/kvt-server.ini"
    chmod 0600 "$work/kvt-server.ini"
}

server_count=0
server_out=""
start_server() {  # [maxOperations]
    write_ini "${1:-}"
    server_count=$((server_count + 1))
    server_out=$work/server-stdout.$mode.$server_count.txt
    "$server_bin" --headless --home "$work" autostart >"$server_out" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 300); do
        if port_listening "$port"; then
            # One passage first: the engine starts threads of its own at the first attach (in
            # Super mode for good), which must not count as the run's.
            "$loadgen" --mode relay --port "$port" --terminals 1 --count 1 --first-id 7 \
                >/dev/null 2>&1 || true
            sleep 0.5
            return 0
        fi
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$server_out" >&2 || true
    die "the server did not start listening on 127.0.0.1:$port"
}

check_server() {
    if ! kill -0 "$server_pid" 2>/dev/null; then
        local rc=0
        wait "$server_pid" 2>/dev/null || rc=$?
        note "the server exited with status $rc during: $1"
        crashes+=("$mode: $1 (exit status $rc)")
        failures=$((failures + 1))
        server_pid=""
        start_server
    fi
}

# One value from the database, through isql-fb in the mode's own way.
# SQL on the mode's database through isql-fb, in the mode's own way (the server not
# running, in Super mode).
db_sql() {
    if [[ $mode != server ]]; then
        FIREBIRD=${FIREBIRD:-$("$server_bin" --firebird-root)} isql-fb -q -user SYSDBA "$db" 2>&1
    else
        ISC_USER=SYSDBA ISC_PASSWORD=$db_pw isql-fb -q "$db_name" 2>&1
    fi
}

# One value from the database.
db_scalar() {
    local out
    out=$(printf 'SET HEADING OFF;\n%s;\n' "$1" | db_sql) || true
    awk 'NF { print $1; exit }' <<<"$out"
}

# The sample database knows the identifiers 1000 to 6999; more terminals need more devices:
# add_devices LAST adds 7000 to LAST.
add_devices() {
    (($1 >= 7000)) || return 0
    printf 'SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE i INTEGER = 7000; BEGIN WHILE (i <= %d) DO BEGIN INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (:i, :i, 1); i = i + 1; END END^\nSET TERM ; ^\nCOMMIT;\n' "$1" |
        db_sql >&2 || die "cannot add the devices 7000 to $1"
}

# ------------------------------------------------------------------------------ runs

jget() {
    local v
    v=$(grep -o "\"$2\":[^,}]*" <<<"$1" | head -n 1 | cut -d: -f2-) || true
    v=${v#\"}
    echo "${v%\"}"
}

json=""
run_count=0
run_loadgen() {
    run_count=$((run_count + 1))
    local log=$work/loadgen.$run_count.txt rc=0
    echo "+ kvt-loadgen $*" >"$log"
    KVT_DB_PASSWORD=$db_pw "$loadgen" "$@" --json >>"$log" 2>&1 || rc=$?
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

calc() { awk "BEGIN { v = $1; if (v != v) v = 0; printf \"%.${2:-2}f\", v }"; }
ratio() {
    if [[ -z "$1" || -z "$2" || "$1" == n/a || "$2" == n/a ]] || awk "BEGIN { exit !($2 <= 0) }"; then
        echo "n/a"
    else
        calc "$1 / $2" 2
    fi
}
or_na() { if [[ -n "$1" ]]; then echo "$1"; else echo "n/a"; fi; }
# A figure of a run (jcell KEY SCENARIO FIELD) and a single figure (vcell KEY NAME), or n/a.
jcell() { or_na "$(jget "${J[$1.$2]:-}" "$3")"; }
vcell() { or_na "${V[$1.$2]:-}"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
maximum() { sort -g | tail -n 1; }
total() { awk '{ s += $1 } END { print s + 0 }'; }

expect_positive() {
    if [[ -z "$2" ]] || awk "BEGIN { exit !($2 <= 0) }"; then
        note "check failed: $1 is '${2:-}'"
        failures=$((failures + 1))
    fi
}


# A connection storm of N terminals, held for HOLD seconds, then all close at once:
# idle_storm KEY N HOLD. A server of its own, stopped again at the end.
idle_storm() {
    local key=$1 n=$2 hold=$3 dbpid_args=()
    start_server
    note "$key: $n terminals connect at once, held $hold s, then all disconnect"
    [[ $mode == server && -n "$fb_pid" ]] && dbpid_args=(--db-pid "$fb_pid")
    run_loadgen --mode idle --port "$port" --terminals "$n" --hold "$hold" \
        --timeout-ms 120000 --server-pid "$server_pid" "${dbpid_args[@]}"
    J[$key.idle]=$json
    check_server "capacity"
    expect_positive "$key terminals registered" "$(jget "${J[$key.idle]}" registered)"
    TICK[$key.idle]=$(grep -o 'Tick :: klientu: .*' "$server_out" || true)
    stop_server
}

# SIGTERM with N terminals registered and held: sigterm_crowd KEY N. The exit time, the
# terminals that got "SD" and the "SD" passages journaled.
sigterm_crowd() {
    local key=$1 n=$2 sd_before pid t0 t1 bg_idle
    # Counted before the server opens the file, which embedded Super mode keeps to itself.
    # Only the crowd's own: the load generator numbers it from 1000.
    local sd_sql="SELECT COUNT(*) FROM system_prechody WHERE cmd = 'SD' AND device_id BETWEEN 1000 AND $((999 + n))"
    sd_before=$(db_scalar "$sd_sql")
    start_server
    note "$key: SIGTERM with $n terminals connected"
    local idle_log=$work/sigterm.$key.txt
    "$loadgen" --mode idle --port "$port" --terminals "$n" --hold 600 --timeout-ms 120000 \
        --json >"$idle_log" 2>&1 &
    bg_idle=$!
    # Every terminal registered (its first passage answered), not only connected: the
    # signal must find them all held.
    for _ in $(seq 1 6000); do
        grep -q 'terminal(s) registered, holding' "$idle_log" 2>/dev/null && break
        kill -0 "$bg_idle" 2>/dev/null || break
        sleep 0.1
    done
    sleep 1
    pid=$server_pid
    t0=$(date +%s.%N)
    kill -TERM "$pid"
    for _ in $(seq 1 1200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    t1=$(date +%s.%N)
    if kill -0 "$pid" 2>/dev/null; then
        V[$key.sigterm_exit_s]="> 60"
        kill -KILL "$pid" 2>/dev/null || true
    else
        V[$key.sigterm_exit_s]=$(calc "$t1 - $t0" 2)
    fi
    wait "$pid" 2>/dev/null || true
    server_pid=""
    wait "$bg_idle" || true
    J[$key.sigterm]=$(grep '^{' "$idle_log" | tail -n 1 || true)
    V[$key.sigterm_sd_journaled]=$(($(db_scalar "$sd_sql") - sd_before))
    V[$key.sigterm_lost_line]=$(grep -o 'nezapsanych pruchodu do databaze: [0-9]*' "$server_out" || true)
}

# Writes CONTENT into FILE between the markers of REGION, keeping the rest of the file:
# write_region FILE REGION CONTENT. Two scripts share one results file that way.
write_region() {
    local file=$1 region=$2 content=$3 begin end tmp
    begin="<!-- $region: begin -->"
    end="<!-- $region: end -->"
    tmp=$(mktemp "$file.XXXXXX")
    if [[ -f "$file" ]] && grep -qF "$begin" "$file"; then
        REGION_TEXT=$content awk -v b="$begin" -v e="$end" '
            $0 == b { print; print ENVIRON["REGION_TEXT"]; skip = 1; next }
            $0 == e { skip = 0 }
            !skip' "$file" >"$tmp"
    else
        { [[ -f "$file" ]] && cat "$file" && echo; printf '%s\n%s\n%s\n' "$begin" "$content" "$end"; } >"$tmp"
    fi
    mv "$tmp" "$file"
}
