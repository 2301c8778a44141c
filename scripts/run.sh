#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
if [[ ! -x build/app/kvt-server ]]; then
    echo "kvt-server is not built yet: the server program does not exist in this version." >&2
    exit 1
fi
exec build/app/kvt-server "$@"
