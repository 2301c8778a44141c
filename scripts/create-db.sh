#!/usr/bin/env bash
# Creates the KVT sample database (db/schema.sql and db/sample-data.sql) at the given absolute
# path, unless a file is already there. Runs isql-fb with the embedded engine in SuperClassic
# mode (the same overlay root as the server program), so a running server does not block it.
#   usage: scripts/create-db.sh /abs/path/kvt.fdb
set -euo pipefail

readonly SYSTEM_ROOT=/usr/lib/x86_64-linux-gnu/firebird/3.0
readonly OVERLAY_ROOT=/tmp/kvt-firebird-root
readonly OVERLAY_CONF=$'# Shared embedded access: the program, isql-fb and other tools may open one database\n# file at the same time.\nServerMode = SuperClassic'
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() { echo "create-db: $*" >&2; exit 1; }

target=${1:-}
[[ -n "$target" ]] || die "usage: $0 /abs/path/kvt.fdb"
[[ "$target" == /* ]] || die "the database path must be absolute: $target"
if [[ -e "$target" ]]; then
    echo "create-db: $target exists, left as it is"
    exit 0
fi

ensure_packages() {
    local missing=()
    for p in libfbclient2 firebird3.0-server-core firebird3.0-utils; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    if ((${#missing[@]})); then
        [[ $(id -u) -eq 0 ]] || die "missing packages (${missing[*]}); run as root to install them"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq </dev/null
        apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
    fi
}

readonly INTL_MODULE=intl/libfbintl.so

overlay_valid() {
    [[ -e "$OVERLAY_ROOT/plugins/libEngine12.so" && -e "$OVERLAY_ROOT/firebird.msg" ]] &&
        [[ "$(cat "$OVERLAY_ROOT/firebird.conf" 2>/dev/null)" == "$OVERLAY_CONF" ]] &&
        [[ -f "$OVERLAY_ROOT/$INTL_MODULE" && ! -L "$OVERLAY_ROOT/$INTL_MODULE" ]] &&
        [[ "$(stat -c %s.%Y "$OVERLAY_ROOT/$INTL_MODULE")" == "$(stat -c %s.%Y "$SYSTEM_ROOT/$INTL_MODULE")" ]]
}

# The same layout as the program builds: links to the system root, our own firebird.conf,
# and a real intl folder, because the engine will not load its character set module through
# a symbolic link (a hard link or a copy is fine).
ensure_overlay() {
    overlay_valid && return 0
    local temp entry file
    temp=$(mktemp -d "$OVERLAY_ROOT.XXXXXX")
    chmod 755 "$temp"
    for entry in "$SYSTEM_ROOT"/*; do
        case "$(basename "$entry")" in
            firebird.conf) ;;
            intl)
                mkdir "$temp/intl"
                for file in "$entry"/*; do
                    if [[ "$(basename "$file")" == libfbintl.so ]]; then
                        ln "$file" "$temp/intl/" 2>/dev/null || cp -p "$file" "$temp/intl/"
                    else
                        ln -s "$file" "$temp/intl/"
                    fi
                done
                ;;
            *) ln -s "$entry" "$temp/$(basename "$entry")" ;;
        esac
    done
    printf '%s\n' "$OVERLAY_CONF" >"$temp/firebird.conf"
    # A broken leftover goes out of the way first.
    [[ -e "$OVERLAY_ROOT" ]] && mv -T "$OVERLAY_ROOT" "$OVERLAY_ROOT.stale.$$" 2>/dev/null &&
        rm -rf "$OVERLAY_ROOT.stale.$$"
    if ! mv -T "$temp" "$OVERLAY_ROOT" 2>/dev/null; then
        rm -rf "$temp"
        overlay_valid || die "cannot install the Firebird root $OVERLAY_ROOT"
    fi
}

ensure_packages
if [[ -z "${FIREBIRD:-}" ]]; then
    ensure_overlay
    export FIREBIRD=$OVERLAY_ROOT
fi

mkdir -p "$(dirname "$target")"
# Build under a temporary name, so that an interrupted run never leaves a half-made database
# where the next run would take it for a finished one.
partial="$target.partial.$$"
script=$(mktemp)
trap 'rm -f "$script" "$partial"' EXIT
quoted=${partial//\'/\'\'}
{
    echo "SET NAMES UTF8;"
    echo "CREATE DATABASE '$quoted' USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;"
    cat "$here/db/schema.sql" "$here/db/sample-data.sql"
} >"$script"
isql-fb -q -b -i "$script" </dev/null
mv -n "$partial" "$target"
if [[ -e "$partial" ]]; then
    echo "create-db: $target was created meanwhile by another run, left as it is"
else
    echo "create-db: created $target"
fi
