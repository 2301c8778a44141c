#!/usr/bin/env bash
# Takes the README's pictures of the operator window: the real program under a virtual X
# display (Xvfb) on a fresh sample database, with a few terminals from kvt-terminal on a
# free loopback port. Writes docs/window-main.png, docs/window-log.png,
# docs/window-chart.png, docs/window-device.png and docs/window-about.png. Needs root for
# the packages it installs; takes about two minutes (the chart shows a minute of load).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

bash scripts/deps.sh
packages=(xvfb xdotool imagemagick x11-utils fonts-dejavu-core)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=${KVT_BUILD_DIR:-$repo/build}
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target kvt-server-desktop kvt-terminal >/dev/null
server_bin=$build/ui/kvt-server-desktop
terminal_bin=$build/tools/kvt-terminal

work=$(mktemp -d /tmp/kvt-screens-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=18900
while listening "$port"; do port=$((port + 1)); done
display=90
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
export DISPLAY=:$display

bash scripts/create-db.sh "$work/kvt.fdb" >/dev/null
cat >"$work/kvt-server.ini" <<EOF2
[Settings]
Port=$port
IPs=1
IP1=127.0.0.1

[Placement]
Top=0
Left=0

[Log]
LogClientCore=1

[Database Settings]
name=$work/kvt.fdb
user=SYSDBA
charSet=UTF8
EOF2

Xvfb "$DISPLAY" -screen 0 1100x700x24 -nolisten tcp >"$work/xvfb.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$server_bin" --home "$work" autostart >"$work/server.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do listening "$port" && break; sleep 0.1; done
listening "$port" || { cat "$work/server.txt" >&2; echo "the server did not start" >&2; exit 1; }

window_id() {
    local id=""
    for _ in $(seq 1 100); do
        id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1) && [[ -n "$id" ]] && break
        sleep 0.1
    done
    [[ -n "$id" ]] || { echo "no window named '$1'" >&2; exit 1; }
    echo "$id"
}
main=$(window_id "zrKVT Server :: ver. 1.3.1 - 26.03.2010")
# No window manager: give the window the keyboard, and click where the operator would.
xdotool windowfocus --sync "$main" 2>/dev/null
click() { xdotool mousemove --window "$1" "$2" "$3" click "${4:-1}"; }
shot() { import -window "$1" "$repo/docs/$2"; echo "docs/$2"; }
mkdir -p "$repo/docs"

# A terminal that keeps talking: a passage every 0.3 to 1 s for the chart's minute.
talker() {
    local id=$1 pause=$2 n
    {
        for n in $(seq 1 $((90000 / pause))); do
            echo "PR karta $id-$n"
            echo "wait $pause"
        done
    } >"$work/talk-$id.txt"
    "$terminal_bin" --id "$id" --port "$port" --quiet-echo --script "$work/talk-$id.txt" \
        >"$work/terminal-$id.txt" 2>&1 &
    pids+=($!)
}
# A terminal that registers and then stays silent.
idle() {
    printf 'wait 600000\n' >"$work/idle.txt"
    "$terminal_bin" --id "$1" --port "$port" --quiet-echo --hello "$2" --script "$work/idle.txt" \
        >"$work/terminal-$1.txt" 2>&1 &
    pids+=($!)
}
talker 1 300
talker 2 700
talker 5 1000
idle 3 "PR Jana"
idle 19 "PR Petr"      # out of service: the database answers with an error
idle 20 "PR Test"      # no row in the device list: an unrecognised connection
idle 99 "PR Neznámý"   # unknown to the database as well
sleep 3
xdotool key alt+b   # Zo&brazit nerozpoznaná zařízení: the connections without a row
sleep 1
# A row without a terminal is clicked, so that the connected rows show their colours
# unselected.
row_y=135
row_height=18
click "$main" 60 $((row_y + 3 * row_height))
sleep 1
shot "$main" window-main.png

click "$main" 137 63   # the tab "Informace / Audit"
sleep 1
shot "$main" window-log.png
click "$main" 37 63    # back to "Periferie"
sleep 0.5

# The device window of the first row (device 1), from the pop-up menu: its last entry.
click "$main" 60 "$row_y" 3
sleep 0.5
xdotool key Up Return
client=$(window_id frmClient)
sleep 3
shot "$client" window-device.png
# Out of the way of the main window's pictures (there is no window manager to stack them).
xdotool windowmove "$client" 2000 100
xdotool windowfocus --sync "$main" 2>/dev/null

sleep 60
xdotool key alt+o   # Z&obrazit Graf Vytížení
sleep 2
shot "$main" window-chart.png

xdotool key alt+n
sleep 0.5
xdotool key a
about=$(window_id About)
sleep 0.5
shot "$about" window-about.png
xdotool key Return
echo "done"
