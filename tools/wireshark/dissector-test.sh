#!/usr/bin/env bash
# The dissector on a real capture: tshark records a kvt-terminal session with the server
# on loopback, a frame with a wrong end byte, two frames in one segment, a frame split over
# two segments and a length that claims more bytes than ever arrive, then decodes it with
# kvt.lua. Any Lua error in the expert info fails the test.
#   usage: dissector-test.sh KVT_SERVER KVT_TERMINAL SOURCE_DIR
# Skipped (77) without tshark or without the right to capture (root).
set -uo pipefail
server=$1
terminal=$2
src=$3
command -v tshark >/dev/null || { echo "SKIPPED: no tshark"; exit 77; }
[[ $(id -u) -eq 0 ]] || { echo "SKIPPED: capturing needs root"; exit 77; }
source "$src/tests/support/script-checks.sh"

port=$(free_port)
bash "$src/scripts/create-db.sh" "$work/kvt.fdb" >/dev/null || exit 1
printf '[Settings]\nPort=%s\nIPs=1\nIP1=127.0.0.1\n[Database Settings]\nname=%s\nuser=SYSDBA\ncharSet=UTF8\n' \
    "$port" "$work/kvt.fdb" >"$work/kvt-server.ini"
"$server" --headless --home "$work" autostart >"$work/server.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.2
done

tshark -i lo -f "tcp port $port" -w "$work/session.pcapng" >"$work/tshark.txt" 2>&1 &
capture=$!
pids+=("$capture")
# The capture is live once a probe connection shows up in its file.
for _ in $(seq 1 100); do
    if grep -q "Capturing on" "$work/tshark.txt"; then
        size=$(stat -c %s "$work/session.pcapng" 2>/dev/null || echo 0)
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
        sleep 0.2
        (($(stat -c %s "$work/session.pcapng" 2>/dev/null || echo 0) > size)) && break
    else
        sleep 0.1
    fi
done

printf 'wait 1500\nOD Jana\nexpect OK\n' >"$work/script.txt"
"$terminal" --id 3 --port "$port" --hello "PR Jana" --script "$work/script.txt" >"$work/terminal.txt" 2>&1
# Frames written by hand, each case on a connection of its own.
python3 - "$port" <<'PY'
import socket, struct, sys, time

def frame(number, device, cmd, data, end=b"\xff"):
    data = data.encode()
    return struct.pack("<HHH", len(data) + 7, number, device) + cmd.encode() + data + end

def session(*parts):
    with socket.create_connection(("127.0.0.1", int(sys.argv[1]))) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, part in enumerate(parts):
            if i:
                time.sleep(0.3)  # its own segment
            s.sendall(part)
        s.settimeout(2)
        try:
            s.recv(1000)
        except OSError:
            pass

# Device 5: the end byte is 0x00 instead of 0xFF.
session(frame(1, 5, "PR", "vadný konec", b"\x00"))
# Device 6: two frames in one segment.
session(frame(1, 6, "PR", "první") + frame(2, 6, "OD", "druhý"))
# Device 4: one frame over two segments.
split = frame(1, 4, "PR", "rozdělený")
session(split[:5], split[5:])
# Device 9: the length claims 100 bytes of data; 3 arrive, then the connection closes.
session(struct.pack("<HHH", 107, 1, 9) + b"PRabc")
PY
sleep 1  # lets the capture take the last packets in
kill -INT "$capture"
wait "$capture"

fields=$(tshark -r "$work/session.pcapng" -X "lua_script:$src/tools/wireshark/kvt.lua" \
    -o "kvt.port:$port" -Y kvt -T fields -E separator='|' -E occurrence=a -E aggregator=';' \
    -e kvt.number -e kvt.id -e kvt.cmd -e kvt.data -e kvt.end 2>"$work/decode.txt")
contains "the first passage" '1|3|PR|Jana|0xff' "$fields"
# The server numbers its own frames: planned events sent before the answer move its number.
contains "its answer" '|3|OK|Příchod: Jana|0xff' "$fields"
contains "a planned event" '|3|ZP|Dobrý den, porada začíná v 10:00|0xff' "$fields"
contains "the departure" '2|3|OD|Jana|0xff' "$fields"
contains "the wrong end byte" '1|5|PR|vadný konec|0x00' "$fields"
contains "two frames in one segment" '1;2|6;6|PR;OD|první;druhý|0xff;0xff' "$fields"
contains "a frame over two segments" '1|4|PR|rozdělený|0xff' "$fields"
incomplete=$(tshark -r "$work/session.pcapng" -X "lua_script:$src/tools/wireshark/kvt.lua" \
    -o "kvt.port:$port" -Y kvt.incomplete -T fields -e kvt.length -e kvt.id 2>/dev/null)
contains "a length that claims more than arrives" $'107\t9' "$incomplete"
expert=$(tshark -r "$work/session.pcapng" -X "lua_script:$src/tools/wireshark/kvt.lua" \
    -o "kvt.port:$port" -q -z expert 2>&1)
check "no Lua error" "" "$(grep -i "lua error" <<<"$expert")"
contains "the incomplete frame in the expert info" "Frame incomplete: 11 of its 109 bytes arrived" \
    "$expert"
bad=$(tshark -r "$work/session.pcapng" -X "lua_script:$src/tools/wireshark/kvt.lua" \
    -o "kvt.port:$port" -Y kvt.end.bad 2>/dev/null)
contains "flagged" "[wrong end byte]" "$bad"
contains "only that frame flagged" 1 "$(grep -c . <<<"$bad")"
info=$(tshark -r "$work/session.pcapng" -X "lua_script:$src/tools/wireshark/kvt.lua" \
    -o "kvt.port:$port" -Y kvt 2>/dev/null)
contains "summary line" '-> #1 id=3 PR "Jana"' "$info"
echo "dissector: $passed passed, $failed failed"
((failed == 0))
