#!/usr/bin/env bash
# The headless program must run where no desktop libraries are installed: it may not need
# Qt Widgets or Qt Charts, directly or through another library.
#   usage: no-desktop-libraries.sh KVT_SERVER
set -euo pipefail
needed=$(ldd "$1")
if grep -E 'libQt6(Widgets|Charts)' <<<"$needed"; then
    echo "FAILED: $1 needs the desktop libraries above"
    exit 1
fi
"$1" --help | grep -q "^Usage: kvt-server " || { echo "FAILED: --help"; exit 1; }
echo "headless program: no desktop libraries"
