# Shared by the shell tests: a scratch folder and the started processes, both cleaned up on
# exit, a free loopback port, and counted checks (`passed`, `failed`).
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
passed=0
failed=0
check() {  # name, expected, actual
    if [[ "$3" == "$2" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $1: expected [$2], got [$3]"
    fi
}
contains() {  # name, needle, haystack
    if [[ "$3" == *"$2"* ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $1: [$2] not in [$3]"
    fi
}
# A settings file for the server: terminal port, database file, admin port and token.
server_settings() {
    cat <<INI
[Settings]
Port=$1
IPs=1
IP1=127.0.0.1
[Database Settings]
name=$2
user=SYSDBA
charSet=UTF8
[Admin]
Port=$3
Token=$4
INI
}
# Starts SERVER headless in $work, whose settings file is written already, and returns once
# its admin port answers /health (with STATUS when given, else with any); sets server_pid.
# Ends the test when it does not.
launch_server() {  # server admin-port [status]
    "$1" --headless --home "$work" autostart >>"$work/stdout.txt" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    local got
    for _ in $(seq 1 150); do
        got=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$2/health")
        [[ $got != 000 && (-z "${3:-}" || $got == "$3") ]] && return 0
        sleep 0.2
    done
    echo "the server did not answer"
    cat "$work/stdout.txt"
    exit 1
}
