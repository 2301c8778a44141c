#!/usr/bin/env bash
# Starts, stops or restarts a Firebird 3 server by hand (there is no service manager here).
#   KVT_FB_SERVER_PASSWORD=... scripts/fb-server.sh start|stop|restart|status
# start sets the SYSDBA password from KVT_FB_SERVER_PASSWORD before the server runs (the
# running server holds the security database exclusively), so a running server is restarted.
# The server listens on 127.0.0.1:3050 (Debian's firebird.conf binds it to localhost).
set -euo pipefail

readonly RUN_DIR=/run/firebird3.0
readonly LOCK_DIR=/tmp/firebird
readonly PID_FILE=$RUN_DIR/firebird.pid
readonly SECURITY_DB=/var/lib/firebird/3.0/system/security3.fdb
readonly GUARD=/usr/sbin/fbguard
readonly PORT=3050
readonly START_WAIT_S=30
readonly STOP_WAIT_S=15

die() { echo "fb-server: $*" >&2; exit 1; }
log() { echo "fb-server: $*"; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }

alive() { [[ -n "${1:-}" ]] && kill -0 "$1" 2>/dev/null; }

# The pid file holds the server's pid; the guard is its parent.
server_pid() {
    local pid
    pid=$(cat "$PID_FILE" 2>/dev/null || true)
    alive "$pid" && echo "$pid"
    return 0
}

guard_pid_of() {
    local ppid
    ppid=$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')
    if [[ -n "$ppid" && "$(ps -o comm= -p "$ppid" 2>/dev/null)" == fbguard ]]; then echo "$ppid"; fi
    return 0
}

ensure_installed() {
    local missing=()
    for p in firebird3.0-server firebird3.0-utils; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    if ((${#missing[@]})); then
        log "installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq </dev/null
        # The package's own attempt to start the service is refused here; that is harmless.
        apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null || true
        for p in "${missing[@]}"; do
            dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
                die "cannot install $p"
        done
    fi
}

prepare_dirs() {
    install -d -o firebird -g firebird -m 0770 "$RUN_DIR" "$LOCK_DIR"
    # Embedded tools run as root can leave root-only lock files behind.
    chown -R firebird:firebird "$LOCK_DIR"
}

set_password() {
    local quoted=${KVT_FB_SERVER_PASSWORD//\'/\'\'}
    # Through stdin, so the password shows on no command line. The system's configuration,
    # not an overlay root, is the one the server uses.
    printf "create or alter user SYSDBA password '%s';\ncommit;\n" "$quoted" |
        env -u FIREBIRD runuser -u firebird -- isql-fb -q -b -user SYSDBA "$SECURITY_DB" >/dev/null ||
        die "cannot set the SYSDBA password in $SECURITY_DB"
}

do_stop() {
    local server guard pids waited=0
    server=$(server_pid)
    if [[ -z "$server" ]]; then
        rm -f "$PID_FILE"
        port_open && die "port $PORT is open but no server is recorded in $PID_FILE"
        log "not running"
        return 0
    fi
    guard=$(guard_pid_of "$server")
    pids="$guard $server"
    # SIGTERM to the guard stops both; without a guard, stop the server itself.
    kill -TERM "${guard:-$server}" 2>/dev/null || true
    while ((waited < STOP_WAIT_S * 10)); do
        alive "$server" || alive "$guard" || break
        sleep 0.1
        waited=$((waited + 1))
    done
    for pid in $pids; do
        if alive "$pid"; then
            log "process $pid ignored SIGTERM, killing it"
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    for pid in $pids; do
        while alive "$pid"; do sleep 0.1; done
    done
    rm -f "$PID_FILE"
    log "stopped"
}

do_start() {
    [[ -n "${KVT_FB_SERVER_PASSWORD:-}" ]] ||
        die "KVT_FB_SERVER_PASSWORD is not set; it holds the SYSDBA password to set"
    ensure_installed
    if [[ -n "$(server_pid)" ]]; then
        log "already running; restarting so the password applies"
        do_stop
    fi
    port_open && die "port $PORT is taken by another process"
    prepare_dirs
    set_password
    env -u FIREBIRD runuser -u firebird -- "$GUARD" -daemon -forever -pidfile "$PID_FILE"
    local waited=0
    until port_open; do
        ((waited < START_WAIT_S * 10)) || die "the server did not open port $PORT in ${START_WAIT_S}s"
        sleep 0.1
        waited=$((waited + 1))
    done
    log "running on 127.0.0.1:$PORT"
}

case "${1:-}" in
    start) do_start ;;
    stop) do_stop ;;
    restart)
        do_stop
        do_start
        ;;
    status)
        if [[ -n "$(server_pid)" ]] && port_open; then log "running"; else log "not running"; exit 3; fi
        ;;
    *) die "usage: $0 start|stop|restart|status" ;;
esac
