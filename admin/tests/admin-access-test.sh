#!/usr/bin/env bash
# Who gets in, against a real server: --hash-token's roles, console sessions judged by the
# tokens of the run that serves them (a removed token's session ends, a demoted one's loses
# its commands), a correct token while a wrong one from its address is held back, and the
# log's lines for the lines of [Admin Tokens] that are not used.
#   usage: admin-access-test.sh KVT_SERVER SOURCE_DIR
set -uo pipefail
server=$1
src=$2
source "$src/tests/support/script-checks.sh"

random_token() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
hash_token() { printf '%s\n' "$1" | "$server" --hash-token "$2" 2>/dev/null; }

# --hash-token: the arguments, the exit status, the role the value starts with.
token=$(random_token)
while IFS='|' read -r args want role; do
    [[ -z "$want" ]] && continue
    # shellcheck disable=SC2086  # no arguments at all for the first case
    value=$(printf '%s\n' "$token" | "$server" --hash-token $args 2>"$work/err")
    check "--hash-token $args: exit status" "$want" "$?"
    check "--hash-token $args: role" "$role" "${value%%,*}"
    [[ $want == 2 ]] && contains "--hash-token $args: says why" "the role viewer or operator" \
        "$(cat "$work/err")"
done <<'CASES'
|0|viewer
viewer|0|viewer
operator|0|operator
viewr|2|
Operator|2|
admin|2|
CASES

port=$(free_port)
admin=$(free_port)
main="main-$(random_token)"
jana=$(random_token)
petr=$(random_token)
eva=$(random_token)
start_server() {  # the [Admin Tokens] section's lines
    {
        server_settings "$port" "$work/missing.fdb" "$admin" "$main"
        printf '[Admin Tokens]\n%s' "$1"
    } >"$work/kvt-server.ini"
    launch_server "$server" "$admin"
}
stop_server() {
    kill -TERM "$server_pid"
    wait "$server_pid"
}
login() {  # name, token: the status of the console's login, the session in the name's jar
    curl -s -o /dev/null -w '%{http_code}' -c "$work/jar-$1" --data-urlencode "token=$2" \
        "http://127.0.0.1:$admin/console/login"
}
session() {  # name: status and body of /console/api/session with the name's jar
    curl -s -o "$work/body" -w '%{http_code}' -b "$work/jar-$1" -c "$work/jar-$1" \
        "http://127.0.0.1:$admin/console/api/session"
    echo " $(cat "$work/body")"
}
command_status() {  # name: the status of a block with the name's session and CSRF token
    local csrf
    csrf=$(curl -s -b "$work/jar-$1" "http://127.0.0.1:$admin/console/" |
        sed -n 's/.*name="csrf-token" content="\([0-9a-f]*\)".*/\1/p')
    curl -s -o /dev/null -w '%{http_code}' -b "$work/jar-$1" -X POST -H "X-CSRF-Token: $csrf" \
        "http://127.0.0.1:$admin/devices/3/block"
}

zw=$'ja\xe2\x80\x8bna'
start_server "jana=$(hash_token "$jana" operator)
petr=$(hash_token "$petr" viewer)
eva=$(hash_token "$eva" operator)
dvojnik=$(hash_token "$(random_token)" operator)
Dvojnik=$(hash_token "$(random_token)" viewer)
=$(hash_token "$(random_token)" operator)
$zw=$(hash_token "$(random_token)" operator)
"
for who in jana petr eva; do check "login $who" 303 "$(login "$who" "${!who}")"; done
check "jana's session" '200 {"role":"operator","user":"jana"}' "$(session jana)"
check "petr's session" '200 {"role":"viewer","user":"petr"}' "$(session petr)"
# The device list is empty without a database: an operator's block finds no device.
check "jana may command" 404 "$(command_status jana)"
check "petr may not" 403 "$(command_status petr)"
log=$(cat "$work/stdout.txt")
contains "a name of two lines" "[Admin Tokens] dvojnik is refused: the name has 2 lines" "$log"
contains "a line without a name" "[Admin Tokens] a line with no name before '=' is refused" "$log"
contains "a zero-width space is shown" '[Admin Tokens] ja\u200Bna is refused' "$log"
check "no zero-width space in the log" 0 "$(grep -c $'\xe2\x80\x8b' "$work/server_log.txt")"

# A wrong token held back from this address does not keep its correct token out: three
# failures in turn, a fourth held back 3.2 s in the background, and meanwhile the others.
for _ in 1 2 3; do
    curl -s -o /dev/null -H "Authorization: Bearer wrong-$(random_token)" \
        "http://127.0.0.1:$admin/metrics"
done
curl -s -o /dev/null -H "Authorization: Bearer wrong-$(random_token)" \
    "http://127.0.0.1:$admin/metrics" &
pids+=($!)
# Judged once its line is in the log (the answer follows 3.2 s later).
for _ in $(seq 1 100); do
    grep -q 'refused, answered after 3.2 s' "$work/stdout.txt" && break
    sleep 0.05
done
limited=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer wrong" \
    "http://127.0.0.1:$admin/metrics")
check "a wrong token meanwhile" 429 "$limited"
check "a correct token meanwhile" 200 "$(curl -s -o /dev/null -w '%{http_code}' \
    -H "Authorization: Bearer $main" "http://127.0.0.1:$admin/metrics")"
check "a correct login meanwhile" 303 "$(login petr "$petr")"
stop_server

# The next run: jana is demoted, petr promoted, eva's token is gone.
start_server "jana=$(hash_token "$jana" viewer)
petr=$(hash_token "$petr" operator)
"
check "jana's session, demoted" '200 {"role":"viewer","user":"jana"}' "$(session jana)"
check "jana may not command now" 403 "$(command_status jana)"
check "petr's session, promoted" '200 {"role":"operator","user":"petr"}' "$(session petr)"
check "petr may command now" 404 "$(command_status petr)"
check "eva's session ends with her token" 401 "$(session eva | cut -d' ' -f1)"

# The audit trail: every login, refusal and command, in a file of its own that outlives the
# restarts above; refusals counted by reason.
csrf=$(curl -s -b "$work/jar-petr" "http://127.0.0.1:$admin/console/" |
    sed -n 's/.*name="csrf-token" content="\([0-9a-f]*\)".*/\1/p')
post() {  # name, path, more curl arguments: the status
    local who=$1 path=$2
    shift 2
    curl -s -o /dev/null -w '%{http_code}' -b "$work/jar-$who" -X POST "$@" \
        "http://127.0.0.1:$admin$path"
}
while IFS='|' read -r who path header want; do
    [[ -z "$who" ]] && continue
    header=${header//SESSION_CSRF/$csrf}
    check "POST $path as $who [$header]" "$want" "$(post "$who" "$path" -H "$header")"
done <<'CASES'
petr|/devices/7/block|X-CSRF-Token: wrong|403
petr|/devices/7/block|Origin: http://evil.example|403
petr|/devices/7/unblock|X-CSRF-Token: SESSION_CSRF|404
CASES
check "a message with its text" 404 "$(post petr /devices/7/message -H "X-CSRF-Token: $csrf" \
    -H 'Content-Type: application/json' --data-binary '{"cmd":"M","data":"Porada\u200b v 10:00"}')"
check "a foreign login" 403 "$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' \
    --data-urlencode "token=$petr" "http://127.0.0.1:$admin/console/login")"
metrics=$(curl -s -H "Authorization: Bearer $main" "http://127.0.0.1:$admin/metrics")
for series in 'kvt_admin_refusals_total{reason="csrf"} 1' 'kvt_admin_refusals_total{reason="origin"} 2' \
    'kvt_admin_refusals_total{reason="role"} 1'; do
    contains "metric $series" "$series" "$metrics"
done
stop_server
audit=$(cat "$work/audit_log.txt")
for line in "login (console) :: jana (operator) from 127.0.0.1 :: ok" \
    "login (bearer) :: an unknown token from 127.0.0.1 :: refused, answered after 0.4 s" \
    "command :: petr (viewer) from 127.0.0.1 :: block 3 (viewer) :: refused (403)" \
    "refused :: petr (operator) from 127.0.0.1 :: POST /devices/7/block :: csrf" \
    "refused :: petr (operator) from 127.0.0.1 :: POST /devices/7/block :: origin" \
    "refused :: an unknown visitor from 127.0.0.1 :: login (console) :: origin" \
    'command :: petr (operator) from 127.0.0.1 :: message 7 "M" "Porada\u200B v 10:00" (unknown device 7: not in the device list) :: refused (404)'; do
    contains "audit: $line" " :: $line" "$audit"
done
# The console reads it back, filtered, after a restart.
start_server "petr=$(hash_token "$petr" operator)
"
audit_of() {  # query: the lines that /console/api/audit gives petr's session
    curl -s -b "$work/jar-petr" "http://127.0.0.1:$admin/console/api/audit?$1" |
        python3 -c 'import json, sys; print("\n".join(json.load(sys.stdin)["lines"]))'
}
check "audit of device 7" 4 "$(audit_of 'device=7' | grep -c .)"
check "audit of device 70" 0 "$(audit_of 'device=70' | grep -c .)"
check "audit of jana" 0 "$(audit_of 'user=jana' | grep -vc ' :: jana (')"
contains "audit of jana: her login" "login (console) :: jana (operator)" "$(audit_of 'user=jana')"
check "audit since tomorrow" "" "$(audit_of "since=$(date -d tomorrow +%Y-%m-%d)")"
stop_server
for t in "$main" "$jana" "$petr" "$eva"; do
    check "no token in the logs" 0 "$(cat "$work"/*.txt | grep -c -- "$t")"
done

echo "admin_access: $passed passed, $failed failed"
((failed == 0))
