#!/usr/bin/env bash
# The web console in a real browser: Playwright (npm's playwright-core) drives Debian's
# chromium, headless, against the real headless server with an embedded database and real
# kvt-terminal processes. Installs both when they are missing (as root; otherwise the test
# is skipped with status 77). Screenshots go to BUILD_DIR/console-screenshots.
#   usage: console-browser-test.sh KVT_SERVER KVT_TERMINAL SOURCE_DIR BUILD_DIR KVT_LOADGEN
set -uo pipefail
server=$1
terminal=$2
src=$3
build=$4
loadgen=$5
source "$src/tests/support/script-checks.sh"

modules=$build/console-node
if [[ ! -x /usr/bin/chromium || ! -x "$(command -v npm)" ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "SKIPPED: chromium and npm are needed (bash scripts/deps.sh console, as root)"
        exit 77
    fi
    bash "$src/scripts/deps.sh" console || exit 1
fi
if [[ ! -f "$modules/node_modules/playwright-core/package.json" ]]; then
    mkdir -p "$modules"
    # The library only: the browser is Debian's, so no browser is downloaded.
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$modules" --no-audit --no-fund \
        --no-save "playwright-core@1" </dev/null >"$work/npm.txt" 2>&1 || {
        cat "$work/npm.txt"
        echo "SKIPPED: playwright-core could not be installed from npm"
        exit 77
    }
fi

token="t0ken-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
port=$(free_port)
admin=$(free_port)
# A device whose alias is markup, for the escaping checks.
cat >"$work/extra.sql" <<'SQL'
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr)
    VALUES (40, '<script>window.__xss=1</script>"><img src=x onerror="window.__xss=2">', 1);
COMMIT;
SQL
KVT_DB_EXTRA_SQL=$work/extra.sql bash "$src/scripts/create-db.sh" "$work/kvt.fdb" >/dev/null || exit 1
viewer="viewer-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
{
    server_settings "$port" "$work/kvt.fdb" "$admin" "$token"
    # Short enough for the expiry check to wait it out, long enough that a loaded machine
    # does not end the session between two pages.
    echo "SessionSeconds=10"
    echo "[Admin Tokens]"
    echo "petr=$(printf '%s\n' "$viewer" | "$server" --hash-token viewer 2>/dev/null)"
} >"$work/kvt-server.ini"
launch_server "$server" "$admin" 200

shots=$build/console-screenshots
mkdir -p "$shots"
KVT_CONSOLE_URL="http://127.0.0.1:$admin" KVT_TOKEN="$token" KVT_TERMINAL="$terminal" KVT_LOADGEN="$loadgen" \
    KVT_VIEWER_TOKEN="$viewer" \
    KVT_TERMINAL_PORT="$port" KVT_SCREENSHOTS="$shots" KVT_PROFILE="$work" \
    KVT_PLAYWRIGHT="$modules/node_modules/playwright-core" \
    node "$src/tests/console/console.test.mjs"
status=$?
kill -TERM "$server_pid"
wait "$server_pid"
check "server exit status" 0 "$?"
check "token not in the server's output" 0 "$(cat "$work"/stdout.txt "$work"/*.txt 2>/dev/null | grep -c -- "$token")"
check "viewer's token not in the server's output" 0 "$(cat "$work"/stdout.txt "$work"/*.txt 2>/dev/null | grep -c -- "$viewer")"
# The audit trail: who, from where, what, and the result.
for line in "Admin :: login (console) :: an unknown token from 127.0.0.1 :: refused, answered after" \
    "Admin :: login (console) :: admin (operator) from 127.0.0.1 :: ok" \
    "Admin :: login (console) :: petr (viewer) from 127.0.0.1 :: ok" \
    "Admin :: command :: admin (operator) from 127.0.0.1 :: block 3 :: sent" \
    "Admin :: command :: petr (viewer) from 127.0.0.1 :: block 3 (viewer) :: refused (403)" \
    "Admin :: logout :: petr (viewer) from 127.0.0.1"; do
    check "audit: $line" 1 "$(grep -c -F -- "$line" "$work/server_log.txt" | awk '{print ($1 > 0)}')"
done
if ((status != 0 || failed != 0)); then
    echo "--- server output"
    tail -n 40 "$work/stdout.txt"
fi
echo "console_browser: $passed shell checks passed, $failed failed; browser checks: exit $status"
((status == 0 && failed == 0))
