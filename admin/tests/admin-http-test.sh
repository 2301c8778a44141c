#!/usr/bin/env bash
# The admin and metrics interface over real sockets with curl: every endpoint, the token
# rules, bad requests, and block/unblock/message frames reaching a real kvt-terminal.
#   usage: admin-http-test.sh KVT_SERVER KVT_TERMINAL SOURCE_DIR
set -uo pipefail
server=$1
terminal=$2
src=$3
source "$src/tests/support/script-checks.sh"

token="t0ken-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
port=$(free_port)
admin=$(free_port)
bash "$src/scripts/create-db.sh" "$work/kvt.fdb" >/dev/null || exit 1
start_server() {  # the [Admin] token, the database file, more settings
    {
        server_settings "$port" "$2" "$admin" "$1"
        printf '%s' "${3:-}"
    } >"$work/kvt-server.ini"
    launch_server "$server" "$admin"
}
stop_server() {
    kill -TERM "$server_pid"
    wait "$server_pid"
    check "exit status" 0 "$?"
}
# METHOD PATH AUTH-HEADER BODY: prints the status, a space and the body.
request() {
    local args=(-s -o "$work/body" -w '%{http_code}' -X "$1" "http://127.0.0.1:$admin$2")
    [[ -n "$3" ]] && args+=(-H "Authorization: $3")
    [[ -n "$4" ]] && args+=(-H "Content-Type: application/json" --data-binary "$4")
    local status
    status=$(curl "${args[@]}")
    echo "$status $(cat "$work/body")"
}
status_of() { request "$@" | head -n1 | cut -d' ' -f1; }
# The health check's answer with its measured wait put as N: the figure moves, its place not.
health_of() { request GET /health "" "" | sed -E 's/"databaseWaitP99Ms":[0-9]+/"databaseWaitP99Ms":N/'; }
waits='"databaseWaitLimitMs":2000,"databaseWaitP99Ms":N'

start_server "$token" "$work/kvt.fdb"
auth="Bearer $token"

# The health check, without a token.
check "GET /health" '200 {"database":true,'"$waits"',"listening":true,"status":"ok","terminals":0}' \
    "$(health_of)"
check "HEAD /health" 200 "$(curl -s -o /dev/null -w '%{http_code}' -I "http://127.0.0.1:$admin/health")"

# Token rules and bad requests: a table of method, path, authorization, body, status.
while IFS='|' read -r method path authorization body want; do
    [[ -z "$method" ]] && continue
    authorization=${authorization//TOKEN/$token}
    check "$method $path [$authorization] [$body]" "$want" \
        "$(status_of "$method" "$path" "$authorization" "$body")"
done <<'CASES'
POST|/health|||405
GET|/metrics|||401
GET|/metrics|Bearer wrong||401
GET|/metrics|Bearer TOKENx||401
GET|/metrics|Basic TOKEN||401
GET|/metrics|bearer TOKEN||200
GET|/devices|Bearer TOKEN||200
DELETE|/devices|Bearer TOKEN||405
PUT|/metrics|Bearer TOKEN|{}|405
PATCH|/health|||405
TRACE|/health|||405
FROB|/devices|Bearer TOKEN||405
GET|/devices/3/block|Bearer TOKEN||405
POST|/devices/3/block|||401
POST|/devices/99/block|Bearer TOKEN||404
POST|/devices/abc/block|Bearer TOKEN||404
POST|/devices/70000/unblock|Bearer TOKEN||404
POST|/devices/4/block|Bearer TOKEN||409
POST|/devices/4/message|Bearer TOKEN|{"cmd":"M","data":"x"}|409
POST|/devices/3/message|Bearer TOKEN|{bad|400
POST|/devices/3/message|Bearer TOKEN|[1,2]|400
POST|/devices/3/message|Bearer TOKEN|{"cmd":"ABC","data":"x"}|400
POST|/devices/3/message|Bearer TOKEN|{"cmd":5}|400
POST|/devices/3/message|Bearer TOKEN|{"cmd":"žž","data":"x"}|400
GET|/nothing|Bearer TOKEN||404
CASES
check "401 asks for a bearer token" 1 \
    "$(curl -s -D - -o /dev/null "http://127.0.0.1:$admin/metrics" | grep -ci '^WWW-Authenticate: Bearer')"
contains "405 names the method" "Allow: GET" \
    "$(curl -s -D - -o /dev/null -X DELETE -H "Authorization: $auth" "http://127.0.0.1:$admin/devices")"
contains "405 for a method no endpoint knows" "Allow: GET" \
    "$(curl -s -D - -o /dev/null -X TRACE "http://127.0.0.1:$admin/health")"
contains "400 names the field" '"error":"\"cmd\" must be printable ASCII characters"' \
    "$(request POST /devices/3/message "$auth" '{"cmd":"žž","data":"x"}')"
contains "409 says why" '"error":"device 4 has no connected terminal"' \
    "$(request POST /devices/4/block "$auth" "")"
contains "404 says why" '"error":"unknown device 99: not in the device list"' \
    "$(request POST /devices/99/block "$auth" "")"
head -c 300000 /dev/zero | tr '\0' 'a' >"$work/big"
check "oversized body" 413 "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: $auth" \
    --data-binary @"$work/big" "http://127.0.0.1:$admin/devices/3/message")"
check "oversized chunked body" 413 "$(curl -s -o /dev/null -w '%{http_code}' -X POST \
    -H "Authorization: $auth" -H "Transfer-Encoding: chunked" --data-binary @"$work/big" \
    "http://127.0.0.1:$admin/devices/3/message")"
# A request line that is no HTTP at all.
exec 3<>"/dev/tcp/127.0.0.1/$admin"
printf 'NONSENSE\r\n\r\n' >&3
read -r -t 5 line <&3
exec 3>&-
contains "malformed request" "HTTP/1.1 400" "$line"

# The device list and the metrics.
devices=$(request GET /devices "$auth" "")
contains "device list" '{"address":"-","alias":"Kancelář – čtečka","blocked":false,"connected":false,"id":3,' "$devices"
metrics=$(curl -s -H "Authorization: $auth" "http://127.0.0.1:$admin/metrics")
for family in kvt_listening kvt_terminals_connected kvt_terminals_registered kvt_passages_total \
    kvt_passage_duration_seconds kvt_planned_events_delivered_total kvt_tick_duration_seconds \
    kvt_database_reconnects_total kvt_log_write_failures_total kvt_db_gate_waits_total \
    kvt_db_gate_wait_seconds_total kvt_db_gate_waiting; do
    contains "metric $family" "# TYPE $family " "$metrics"
done
contains "database reachable" 'kvt_database_reachable 1' "$metrics"

# A real terminal gets the block, unblock and message frames.
printf 'expect BT\nexpect BF\nexpect ZZ\n' >"$work/script.txt"
"$terminal" --id 3 --port "$port" --hello "PR Jana" --script "$work/script.txt" --timeout 20000 \
    >"$work/terminal.txt" 2>&1 &
terminal_pid=$!
pids+=("$terminal_pid")
for _ in $(seq 1 100); do
    [[ $(request GET /devices "$auth" "") == *'"connected":true,"id":3,'* ]] && break
    sleep 0.1
done
for _ in $(seq 1 50); do  # device 3's two planned events go out with the next tick
    metrics=$(curl -s -H "Authorization: $auth" "http://127.0.0.1:$admin/metrics")
    [[ $metrics == *'kvt_planned_events_delivered_total 2'* ]] && break
    sleep 0.1
done
contains "planned events counted" 'kvt_planned_events_delivered_total 2' "$metrics"
check "block" '200 {"cmd":"BT","data":"Server block device","device":3,"sent":true}' \
    "$(request POST /devices/3/block "$auth" "")"
contains "blocked in the list" '"blocked":true,"connected":true,"id":3,' "$(request GET /devices "$auth" "")"
check "unblock" '200 {"cmd":"BF","data":"Server block device","device":3,"sent":true}' \
    "$(request POST /devices/3/unblock "$auth" "")"
contains "unblocked in the list" '"blocked":false,"connected":true,"id":3,' "$(request GET /devices "$auth" "")"
check "message" '200 {"cmd":"ZZ","data":"Ahoj světe","device":3,"sent":true}' \
    "$(request POST /devices/3/message "$auth" '{"cmd":"ZZ","data":"Ahoj světe"}')"
wait "$terminal_pid"
check "terminal exit status" 0 "$?"
received=$(cat "$work/terminal.txt")
contains "terminal got BT" '] BT "Server block device"' "$received"
contains "terminal got BF" '] BF "Server block device"' "$received"
contains "terminal got the message" '] ZZ "Ahoj světe"' "$received"
for _ in $(seq 1 50); do  # the server sees the terminal's close a moment after it exits
    metrics=$(curl -s -H "Authorization: $auth" "http://127.0.0.1:$admin/metrics")
    [[ $metrics == *'kvt_terminals_registered 0'* ]] && break
    sleep 0.1
done
contains "passage counted" 'kvt_passages_total{outcome="answered"} 1' "$metrics"
contains "terminal counted" 'kvt_terminals_registered 0' "$metrics"
check "still healthy" 200 "$(status_of GET /health "" "")"
stop_server
for file in stdout.txt server_log.txt device_log.txt errorlog.txt; do
    check "token not in $file" 0 "$(cat "$work/$file" 2>/dev/null | grep -c -- "$token")"
done
check "token kept in the settings file" 1 "$(grep -c "^Token=$token\$" "$work/kvt-server.ini")"

# A console session outlives a restart of the server; one that logged out stays ended.
session() {  # prints the status and body of /console/api/session with the cookie jar
    curl -s -o "$work/body" -w '%{http_code}' -b "$work/jar" "http://127.0.0.1:$admin/console/api/session"
    echo " $(cat "$work/body")"
}
start_server "$token" "$work/kvt.fdb"
curl -s -o /dev/null -c "$work/jar" --data-urlencode "token=$token" \
    "http://127.0.0.1:$admin/console/login"
check "a console session" '200 {"role":"operator","user":"admin"}' "$(session)"
check "the session key is the owner's only" 600 "$(stat -c %a "$work/console-session.key")"
stop_server
start_server "$token" "$work/kvt.fdb"
check "the session after a restart" '200 {"role":"operator","user":"admin"}' "$(session)"
csrf=$(curl -s -b "$work/jar" "http://127.0.0.1:$admin/console/" |
    sed -n 's/.*name="csrf-token" content="\([0-9a-f]*\)".*/\1/p')
check "logout" 303 "$(curl -s -o /dev/null -w '%{http_code}' -b "$work/jar" -X POST \
    -H "X-CSRF-Token: $csrf" "http://127.0.0.1:$admin/console/logout")"
stop_server
start_server "$token" "$work/kvt.fdb"
check "the logged-out session after a restart" 401 "$(session | cut -d' ' -f1)"
stop_server

# Without a token only /health is served; without a database it says so.
start_server "" "$work/missing.fdb"
check "no database: /health" '503 {"database":false,'"$waits"',"listening":true,"status":"unavailable","terminals":0}' \
    "$(health_of)"
contains "no token: /metrics" '403 {"error":"no admin token is set' \
    "$(request GET /metrics "Bearer " "")"
check "no token: an empty bearer" 403 "$(status_of POST /devices/3/block "Bearer" "")"
stop_server

# A node of several servers names itself in /health, /devices and every metric. Without the
# cluster's tables it never gets a lease, so the balancer's check leaves it out.
# The process's incarnation is random: 32 hex digits, shown here as "X".
node=$'[Cluster]\nNode=uzel-1\nLeaseSeconds=6\n'
incarnation() { sed 's/"incarnation":"[0-9a-f]\{32\}"/"incarnation":"X"/'; }
start_server "$token" "$work/kvt.fdb" "$node"
check "node without its tables: /health" \
    '503 {"database":true,'"$waits"',"incarnation":"X","lease":"not renewed yet","leaseAgeSeconds":-1,"leaseSeconds":6,"listening":true,"node":"uzel-1","peerDatabaseWaitP99Ms":[],"status":"unavailable","terminals":0}' \
    "$(health_of | incarnation)"
stop_server
KVT_DB_EXTRA_SQL="$src/db/cluster.sql" bash "$src/scripts/create-db.sh" "$work/cluster.fdb" >/dev/null ||
    exit 1
start_server "$token" "$work/cluster.fdb" "$node"
for _ in $(seq 1 50); do
    [[ $(status_of GET /health "" "") == 200 ]] && break
    sleep 0.2
done
health=$(health_of | incarnation)
contains "node with a lease: /health" '200 {"database":true,'"$waits"',"incarnation":"X","lease":"valid","leaseAgeSeconds":' "$health"
contains "node with a lease: its name" '"leaseSeconds":6,"listening":true,"node":"uzel-1","peerDatabaseWaitP99Ms":[],"status":"ok"' \
    "$health"
contains "node: /devices" '"node":"uzel-1"' "$(request GET /devices "$auth" "")"
metrics=$(curl -s -H "Authorization: $auth" "http://127.0.0.1:$admin/metrics")
for series in 'kvt_listening{node="uzel-1"} 1' 'kvt_cluster_lease_valid{node="uzel-1"} 1' \
    'kvt_cluster_relaying{node="uzel-1"} 1' 'kvt_cluster_claims_total{outcome="claimed",node="uzel-1"} 0'; do
    contains "metric $series" "$series" "$metrics"
done
contains "metric of the database's waits" 'kvt_db_wait_p99_seconds{node="uzel-1"} ' "$metrics"
stop_server
# A database that answers, but more slowly than HealthDbWaitMs allows (here every operation,
# the heartbeats' too, takes longer than 1 ms). A node without live peers cannot be slower
# than they are: it stays in the rotation, as all nodes do when the database is slow for
# everybody. The setting's line goes on in the [Admin] section that the settings end with.
start_server "$token" "$work/cluster.fdb" $'HealthDbWaitMs=1\n'"$node"
for _ in $(seq 1 50); do
    [[ $(health_of) == *'"lease":"valid"'* ]] && break
    sleep 0.2
done
health=$(health_of | incarnation)
contains "slow database, no peers: /health" '200 {"database":true,"databaseWaitLimitMs":1,"databaseWaitP99Ms":N,"incarnation":"X","lease":"valid"' "$health"
stop_server
# A single server leaves the rotation by the limit alone.
start_server "$token" "$work/cluster.fdb" $'HealthDbWaitMs=1\n'
for _ in $(seq 1 50); do
    [[ $(status_of GET /health "" "") == 503 ]] && break
    sleep 0.2
done
health=$(health_of)
contains "slow database, single server: /health" '503 {"database":true,"databaseWaitLimitMs":1,"databaseWaitP99Ms":N,"listening":true' "$health"
contains "slow database: unavailable" '"status":"unavailable"' "$health"
stop_server

echo "admin_http: $passed passed, $failed failed"
((failed == 0))
