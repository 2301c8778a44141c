#!/usr/bin/env bash
# The metrics table of docs/operations.md against a live /metrics: a cluster node with a pool
# and group commit (every series the server can export) after one passage. Every exported
# series is in the table and every series of the table is exported; and with a pool the
# gate's series count (the pool is the gate) while a fresh server has no reconnects.
#   usage: metrics-table-test.sh KVT_SERVER KVT_TERMINAL SOURCE_DIR
set -uo pipefail
server=$1
terminal=$2
src=$3
source "$src/tests/support/script-checks.sh"

token="t0ken-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
port=$(free_port)
admin=$(free_port)
KVT_DB_EXTRA_SQL="$src/db/cluster.sql" bash "$src/scripts/create-db.sh" "$work/kvt.fdb" >/dev/null ||
    exit 1
cat >"$work/kvt-server.ini" <<INI
[Settings]
Port=$port
IPs=1
IP1=127.0.0.1
[Database Settings]
name=$work/kvt.fdb
user=SYSDBA
charSet=UTF8
attachments=2
groupCommit=1
[Admin]
Port=$admin
Token=$token
[Cluster]
Node=uzel-1
LeaseSeconds=6
INI
launch_server "$server" "$admin" 200
metrics() { curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$admin/metrics"; }
value() { metrics | awk -v s="$1" '$1 == s { print $2 }'; }
"$terminal" --id 3 --port "$port" --hello "PR Jana" --linger 3000 >"$work/terminal.txt" 2>&1
for _ in $(seq 1 50); do
    [[ $(value 'kvt_passages_total{outcome="answered",node="uzel-1"}') == 1 ]] && break
    sleep 0.1
done
check "a passage answered" 1 "$(value 'kvt_passages_total{outcome="answered",node="uzel-1"}')"
check "no reconnects on a fresh server" 0 "$(value 'kvt_database_reconnects_total{node="uzel-1"}')"
check "the pool's size" 2 "$(value 'kvt_db_pool_size{node="uzel-1"}')"
admitted=$(value 'kvt_db_gate_admitted_total{node="uzel-1"}')
check "the pool admits as the gate" 1 "$(awk -v a="${admitted:-0}" 'BEGIN { print (a >= 1) }')"
check "and the gate's limit is the pool's" 2 "$(value 'kvt_db_gate_limit{node="uzel-1"}')"

exported=$(metrics | awk '$1 == "#" && $2 == "TYPE" { print $3 }' | sort -u)
# The table's first column, from the line that introduces it to its end.
documented=$(awk '/^Metrics \(`\/metrics`\):/ { on = 1; next }
    on && /^\| `kvt_/ { split($0, f, "|"); print f[2]; seen = 1; next }
    on && seen && !/^\|/ { exit }' "$src/docs/operations.md" |
    grep -o 'kvt_[a-z0-9_]*' | sort -u)
check "exported but not in the table" "" "$(comm -23 <(echo "$exported") <(echo "$documented"))"
check "in the table but not exported" "" "$(comm -13 <(echo "$exported") <(echo "$documented"))"
kill -TERM "$server_pid"
wait "$server_pid"

echo "metrics_table: $passed passed, $failed failed"
((failed == 0))
