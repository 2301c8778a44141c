#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, runs the installed program for a short
# session on the sample database that the package created, and removes everything again.
#   usage: package-test.sh BUILD_DIR
# Root only. Exit 77 (skipped) where installing could disturb the machine: the package is
# already installed, or systemd runs (the package would start the real service).
set -euo pipefail
build=$(cd "$1" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || skip "needs root for dpkg -i"
if dpkg-query -W -f='${Status}' kvt-server 2>/dev/null | grep -q "ok installed"; then
    skip "kvt-server is installed on this machine; the test leaves it alone"
fi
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
    dpkg_locked --purge kvt-server >/dev/null 2>&1 || true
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

echo "== building the package"
cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/kvt-server_*.deb)
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kvt-server ./usr/bin/kvt-terminal ./lib/systemd/system/kvt-server.service \
    ./etc/kvt-server/kvt-server.ini ./etc/logrotate.d/kvt-server \
    ./usr/share/kvt-server/db/schema.sql ./usr/share/kvt-server/db/sample-data.sql \
    ./usr/share/kvt-server/scripts/create-db.sh ./usr/share/kvt-server/wireshark/kvt.lua \
    ./usr/share/doc/kvt-server/README.md; do
    grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
dpkg-deb -f "$deb" Depends | grep -q "firebird3.0-server-core" || fail "Depends lacks the engine"
dpkg-deb -f "$deb" Depends | grep -q "libqt6core6" || fail "Depends lacks the shared libraries"
[[ $(dpkg-deb --info "$deb" conffiles) == *"/etc/kvt-server/kvt-server.ini"* ]] ||
    fail "the settings file is not a conffile"

echo "== installing"
dpkg_locked -i "$deb" || fail "dpkg -i"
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
    -e "s/^Token=\$/Token=package-test/" /etc/kvt-server/kvt-server.ini >"$work/test.ini"
chmod 644 "$work/test.ini"
cp "$work/test.ini" "$work/test.ini.before"
# setpriv runs the program in place (no session around it), so the signals reach it.
setpriv --reuid=kvt-server --regid=kvt-server --init-groups \
    env HOME=/var/lib/kvt-server FIREBIRD_LOCK=/var/lib/kvt-server/firebird-lock \
    /usr/bin/kvt-server --headless --home /var/lib/kvt-server --settings "$work/test.ini" autostart \
    >"$work/out.txt" 2>&1 &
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
metrics=$(curl -sf -H "Authorization: Bearer package-test" "http://127.0.0.1:$admin/metrics")
grep -q '^kvt_passages_total{outcome="answered"} 1$' <<<"$metrics" || fail "metrics: $metrics"
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[[ $rc -eq 0 ]] || { cat "$work/out.txt"; fail "exit status $rc"; }
grep -q " :: zrServer :: Server started" /var/lib/kvt-server/server_log.txt ||
    fail "no server log in the service's folder"
cmp -s "$work/test.ini" "$work/test.ini.before" || fail "the program wrote its settings file"

echo "== removing"
dpkg_locked --purge kvt-server >/dev/null || fail "dpkg --purge"
[[ ! -e /usr/bin/kvt-server && ! -e /var/lib/kvt-server && ! -e /etc/kvt-server ]] ||
    fail "files left after the purge"
echo "package_install: 1 passed, 0 failed"
