#!/usr/bin/env bash
# Installs what is missing, starts a Firebird server on loopback for the server-mode
# tests, builds everything and runs every test. CTest's summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh server
# A fresh random password for the throw-away test server; it is never stored.
export KVT_FB_SERVER_PASSWORD="${KVT_FB_SERVER_PASSWORD:-$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')}"
if [[ -x scripts/fb-server.sh ]]; then
    bash scripts/fb-server.sh start
    trap 'bash scripts/fb-server.sh stop >/dev/null 2>&1 || true' EXIT
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" 2>&1 | grep -E 'warning|error|Error' || true
cmake --build build -j"$(nproc)" >/dev/null
ctest --test-dir build --output-on-failure -j2 --timeout 600
# The fuzz targets, a minute each.
bash scripts/fuzz.sh 60
