#!/usr/bin/env bash
# Builds the two Debian packages and checks them with lintian. Installs the service package
# alone with dpkg, runs the installed program for a short session on the sample database
# that the package created, rotates its logs without systemd, and removes it again; then the
# same for the desktop package alone, with its window on Qt's offscreen platform.
#   usage: package-test.sh BUILD_DIR SOURCE_DIR
# Root only. Exit 77 (skipped) where installing could disturb the machine: a package is
# already installed, or systemd runs (the package would start the real service).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || skip "needs root for dpkg -i"
for p in kvt-server kvt-server-desktop; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        skip "$p is installed on this machine; the test leaves it alone"
    fi
done
[[ -d /run/systemd/system ]] && skip "systemd runs here: installing would start the real service"

work=$(mktemp -d)
chmod 755 "$work"
user_existed=0
getent passwd kvt-server >/dev/null && user_existed=1
pid=""

# dpkg, waiting while another installation holds its lock.
dpkg_locked() {
    local out
    for _ in $(seq 1 60); do
        if out=$(dpkg "$@" 2>&1 </dev/null); then
            printf '%s\n' "$out"
            return 0
        fi
        grep -qi "lock" <<<"$out" || { printf '%s\n' "$out" >&2; return 1; }
        sleep 2
    done
    return 1
}

cleanup() {
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    dpkg_locked --purge kvt-server kvt-server-desktop >/dev/null 2>&1 || true
    if ((!user_existed)) && getent passwd kvt-server >/dev/null; then
        userdel kvt-server 2>/dev/null || true
        groupdel kvt-server 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "== building the packages"
cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/kvt-server_*.deb)
desktop_deb=$(ls "$work"/kvt-server-desktop_*.deb)
for d in "$deb" "$desktop_deb"; do echo "$(basename "$d"): $(stat -c %s "$d") bytes"; done
has_files() {  # package, files...
    local contents
    contents=$(dpkg-deb -c "$1")
    shift
    for f in "$@"; do grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"; done
}
has_files "$deb" ./usr/bin/kvt-server ./usr/bin/kvt-terminal \
    ./lib/systemd/system/kvt-server.service \
    ./etc/kvt-server/kvt-server.ini ./etc/logrotate.d/kvt-server \
    ./usr/share/kvt-server/db/schema.sql ./usr/share/kvt-server/db/sample-data.sql \
    ./usr/share/kvt-server/scripts/create-db.sh ./usr/share/kvt-server/wireshark/kvt.lua \
    ./usr/share/kvt-server/prometheus/kvt-server.rules.yml \
    ./usr/share/kvt-server/grafana/kvt-server.dashboard.json \
    ./usr/share/doc/kvt-server/README.md ./usr/share/doc/kvt-server/docs/operations.md \
    ./usr/share/doc/kvt-server/copyright \
    ./usr/share/doc/kvt-server/changelog.gz \
    ./usr/share/man/man1/kvt-server.1.gz ./usr/share/man/man1/kvt-terminal.1.gz
has_files "$desktop_deb" ./usr/bin/kvt-server-desktop \
    ./usr/share/applications/kvt-server-desktop.desktop \
    ./usr/share/icons/hicolor/scalable/apps/kvt-server.svg \
    ./usr/share/doc/kvt-server-desktop/copyright ./usr/share/doc/kvt-server-desktop/changelog.gz \
    ./usr/share/man/man1/kvt-server-desktop.1.gz
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "firebird3.0-server-core" <<<"$depends" || fail "Depends lacks the engine"
grep -q "libqt6core6" <<<"$depends" || fail "Depends lacks the shared libraries"
grep -E "libqt6(widgets|charts|gui)" <<<"$depends" && fail "the service depends on desktop libraries"
grep -q "libqt6widgets6" <<<"$(dpkg-deb -f "$desktop_deb" Depends)" ||
    fail "the desktop package lacks its libraries"
[[ $(dpkg-deb --info "$deb" conffiles) == *"/etc/kvt-server/kvt-server.ini"* ]] ||
    fail "the settings file is not a conffile"

echo "== lintian"
# Every error and warning fails; the output is printed either way, with the counts.
lintian_out=$(lintian --tag-display-limit 0 "$deb" "$desktop_deb" 2>&1 || true)
[[ -n "$lintian_out" ]] && printf '%s\n' "$lintian_out"
errors=$(grep -c '^E: ' <<<"$lintian_out" || true)
warnings=$(grep -c '^W: ' <<<"$lintian_out" || true)
echo "lintian: $errors errors, $warnings warnings"
((errors == 0 && warnings == 0)) || fail "lintian"

echo "== installing the service package alone"
dpkg_locked -i "$deb" || fail "dpkg -i"
ldd /usr/bin/kvt-server | grep -E "not found|libQt6(Widgets|Charts)" && fail "kvt-server's libraries"
getent passwd kvt-server | grep -q ":/var/lib/kvt-server:" || fail "no system user kvt-server"
[[ $(stat -c %U /var/lib/kvt-server/kvt.fdb) == kvt-server ]] || fail "no sample database"
[[ $(stat -c %a:%U:%G /etc/kvt-server/kvt-server.ini) == 640:root:kvt-server ]] ||
    fail "settings file mode $(stat -c %a:%U:%G /etc/kvt-server/kvt-server.ini)"
if command -v logrotate >/dev/null; then
    logrotate -d /etc/logrotate.d/kvt-server >"$work/logrotate.txt" 2>&1 ||
        { cat "$work/logrotate.txt"; fail "logrotate rejects its file"; }
fi
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /lib/systemd/system/kvt-server.service >"$work/verify.txt" 2>&1 || true
    grep -i "kvt-server.service" "$work/verify.txt" && fail "systemd-analyze verify complains"
fi

echo "== a short session with the installed program"
port=$(free_port)
admin=$(free_port)
sed -e "s/^Port=8800\$/Port=$port/" -e "s/^Port=\$/Port=$admin/" \
    -e "s/^Token=\$/Token=package-test-token-0123456789/" /etc/kvt-server/kvt-server.ini >"$work/test.ini"
chmod 644 "$work/test.ini"
cp "$work/test.ini" "$work/test.ini.before"
# The server log is written in batches: a line of its own makes it worth rotating.
echo "a line before the rotation" | setpriv --reuid=kvt-server --regid=kvt-server --init-groups \
    tee -a /var/lib/kvt-server/server_log.txt >/dev/null
# The pid file's folder, as the unit's RuntimeDirectory makes it.
install -d -o kvt-server -g kvt-server -m 0755 /run/kvt-server
# setpriv runs the program in place (no session around it), so the signals reach it.
setpriv --reuid=kvt-server --regid=kvt-server --init-groups \
    env HOME=/var/lib/kvt-server FIREBIRD_LOCK=/var/lib/kvt-server/firebird-lock \
    /usr/bin/kvt-server --home /var/lib/kvt-server --settings "$work/test.ini" \
    --pid-file /run/kvt-server/kvt-server.pid autostart >"$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 150); do
    status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$admin/health" || true)
    [[ $status == 200 ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/out.txt"; fail "the program ended"; }
    sleep 0.2
done
[[ $status == 200 ]] || { cat "$work/out.txt"; fail "/health answered $status"; }
answer=$(/usr/bin/kvt-terminal --id 1 --port "$port" --once PR "Jan Novák")
echo "$answer"
grep -qF '<- [#1 id=1] OK "Příchod: Jan Novák"' <<<"$answer" || fail "no answer to the passage"
metrics=$(curl -sf -H "Authorization: Bearer package-test-token-0123456789" "http://127.0.0.1:$admin/metrics")
grep -q '^kvt_passages_total{outcome="answered"} 1$' <<<"$metrics" || fail "metrics: $metrics"
# The web console, built into the installed program: a login with the token, then its page.
cookie=$(curl -s -D - -o /dev/null -H "Origin: http://127.0.0.1:$admin" --data-urlencode \
    token=package-test-token-0123456789 "http://127.0.0.1:$admin/console/login" | grep -i '^Set-Cookie: kvt_session=' |
    sed 's/^[^=]*=\([^;[:space:]]*\).*/\1/')
[[ -n "$cookie" ]] || fail "the console's login gave no session"
console=$(curl -sf -b "kvt_session=$cookie" "http://127.0.0.1:$admin/console/")
grep -q '<h1>Periferie</h1>' <<<"$console" || fail "the console's device page: $console"
curl -sf "http://127.0.0.1:$admin/console/assets/console.js" >/dev/null || fail "the console's script"
[[ $(cat /run/kvt-server/kvt-server.pid) == "$pid" ]] || fail "no pid file"

echo "== log rotation without systemd"
# logrotate's own state in the scratch folder; -f rotates now. The postrotate script finds
# the server through its pid file, and the server says so on its standard output.
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/kvt-server >"$work/rotate.txt" 2>&1 ||
    { cat "$work/rotate.txt"; fail "logrotate with the server running"; }
[[ -e /var/lib/kvt-server/server_log.txt.1 ]] || fail "server_log.txt was not rotated"
for _ in $(seq 1 100); do
    grep -q "Log files reopened" "$work/out.txt" && break
    sleep 0.1
done
grep -q "Log files reopened" "$work/out.txt" || fail "the rotation's SIGHUP did not reach the server"

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[[ $rc -eq 0 ]] || { cat "$work/out.txt"; fail "exit status $rc"; }
grep -q " :: zrServer :: Server started" /var/lib/kvt-server/server_log.txt.1 ||
    fail "no server log in the service's folder"
grep -q "Log files reopened" /var/lib/kvt-server/server_log.txt ||
    fail "the server went on writing into the rotated file"
[[ ! -e /run/kvt-server/kvt-server.pid ]] || fail "the pid file outlived the program"
cmp -s "$work/test.ini" "$work/test.ini.before" || fail "the program wrote its settings file"
# With no server running, the rotation says that nothing reopened the files.
rc=0
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/kvt-server >"$work/rotate.txt" 2>&1 ||
    rc=$?
((rc != 0)) || fail "logrotate succeeded with no server to signal"
grep -q "no running server was reached" "$work/rotate.txt" ||
    { cat "$work/rotate.txt"; fail "the missed rotation was not logged"; }

echo "== removing the service package"
dpkg_locked --purge kvt-server >/dev/null || fail "dpkg --purge"
rm -rf /run/kvt-server
[[ ! -e /usr/bin/kvt-server && ! -e /var/lib/kvt-server && ! -e /etc/kvt-server ]] ||
    fail "files left after the purge"

echo "== installing the desktop package alone"
dpkg_locked -i "$desktop_deb" || fail "dpkg -i kvt-server-desktop"
ldd /usr/bin/kvt-server-desktop | grep "not found" && fail "kvt-server-desktop's libraries"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate /usr/share/applications/kvt-server-desktop.desktop ||
        fail "the desktop entry"
fi
home=$work/desktop
mkdir -p "$home"
bash "$src/scripts/create-db.sh" "$home/kvt.fdb" >/dev/null || fail "sample database"
port=$(free_port)
printf '[Settings]\nPort=%s\nIPs=1\nIP1=127.0.0.1\n[Database Settings]\nname=%s\nuser=SYSDBA\ncharSet=UTF8\n' \
    "$port" "$home/kvt.fdb" >"$home/kvt-server.ini"
# The window on Qt's offscreen platform: no display needed, and the window is really made.
QT_QPA_PLATFORM=offscreen /usr/bin/kvt-server-desktop --home "$home" autostart \
    >"$work/desktop.txt" 2>&1 &
pid=$!
answer=""
for _ in $(seq 1 150); do
    answer=$("$build/tools/kvt-terminal" --id 1 --port "$port" --once PR "Jana" 2>/dev/null) && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/desktop.txt"; fail "the desktop program ended"; }
    sleep 0.2
done
grep -qF '<- [#1 id=1] OK "Příchod: Jana"' <<<"$answer" ||
    { cat "$work/desktop.txt"; fail "the desktop program did not answer"; }
# The window's platform plugin is loaded only when the window is made.
grep -q "libqoffscreen" "/proc/$pid/maps" || fail "the desktop program made no window"
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[[ $rc -eq 0 ]] || { cat "$work/desktop.txt"; fail "desktop exit status $rc"; }
dpkg_locked --purge kvt-server-desktop >/dev/null || fail "dpkg --purge kvt-server-desktop"
[[ ! -e /usr/bin/kvt-server-desktop ]] || fail "files left after the purge"
echo "package_install: 1 passed, 0 failed"
