#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Idempotent, and
# silent when everything is already there. Pass "server" to add the Firebird server, and
# "console" for the web console's browser tests (Debian's chromium, and Node.js with npm
# unless a node and npm are already installed; the test installs playwright-core from npm).
set -euo pipefail
packages=(cmake g++ make libgtest-dev pkg-config
          libfbclient2 firebird-dev firebird3.0-server-core firebird3.0-utils
          qt6-base-dev qt6-charts-dev libqt6opengl6-dev libxkbcommon-dev libgl-dev
          libsystemd-dev prometheus-cpp-dev libboost-dev curl python3
          dpkg-dev logrotate tshark haproxy prometheus
          lintian help2man
          clang libclang-rt-14-dev)
for part in "$@"; do
    case "$part" in
        server) packages+=(firebird3.0-server) ;;
        console)
            packages+=(chromium)
            command -v npm >/dev/null || packages+=(nodejs npm)
            ;;
        *)
            echo "deps.sh: unknown part $part (server, console)" >&2
            exit 2
            ;;
    esac
done
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # tshark would ask whether non-root users may capture: no.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
