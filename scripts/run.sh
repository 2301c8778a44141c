#!/usr/bin/env bash
# Installs what is missing, builds, creates the sample embedded database and a settings
# file in run/ when they are absent (scripts/site-settings.sh), and runs the server listening on 127.0.0.1:8800: with
# the operator's window on a desktop, without one where there is no display (--headless
# forces that). The window is the desktop program kvt-server-desktop, the rest the headless
# kvt-server. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
display=0
for v in DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM; do [[ -n "${!v:-}" ]] && display=1; done
window=$display
for a in "$@"; do [[ $a == --headless ]] && window=0; done
if ((window)); then
    program=build/ui/kvt-server-desktop
else
    program=build/program/kvt-server
    ((display)) || echo "No display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are not set):" \
        "running without a window" >&2
fi
cmake --build build -j"$(nproc)" --target "$(basename "$program")" kvt-terminal >/dev/null
home="$PWD/run"
bash scripts/site-settings.sh "$home"
echo "Starting $(basename "$program") in $home (Ctrl+C stops it)"
exec "$program" --home "$home" autostart "$@"
