#!/usr/bin/env bash
# Creates the KVT sample database (db/schema.sql, db/passage-keys.sql and db/sample-data.sql) at
# path, unless a file is already there. Runs isql-fb with the embedded engine in SuperClassic
# mode (the same overlay root as the server program), so a running server does not block it.
#   usage: scripts/create-db.sh /abs/path/kvt.fdb
# KVT_DB_EXTRA_SQL names one more SQL file to run after the sample data (tests add rows).
set -euo pipefail

# The same folder as the program's: one only this user can write, because the engine loads
# its plugins from it.
if [[ -n "${KVT_FIREBIRD_ROOT:-}" ]]; then
    OVERLAY_ROOT=$KVT_FIREBIRD_ROOT
elif [[ "${XDG_RUNTIME_DIR:-}" == /* ]]; then
    OVERLAY_ROOT=$XDG_RUNTIME_DIR/kvt-firebird-root
else
    OVERLAY_ROOT=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache/kvt-firebird-root
fi
readonly OVERLAY_ROOT
readonly OVERLAY_CONF=$'# Shared embedded access: the program, isql-fb and other tools may open one database\n# file at the same time.\nServerMode = SuperClassic\n# A local file is opened by the engine itself; without the loopback provider a file that\n# cannot be opened fails at once instead of being tried again through a local server.\nProviders = Remote, Engine12'
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() { echo "create-db: $*" >&2; exit 1; }

target=${1:-}
[[ -n "$target" ]] || die "usage: $0 /abs/path/kvt.fdb"
[[ "$target" == /* ]] || die "the database path must be absolute: $target"
if [[ -e "$target" ]]; then
    echo "create-db: $target exists, left as it is"
    exit 0
fi

# The engine's own folder, wherever the package put it on this architecture.
system_root() {
    local engine
    engine=$(dpkg -L firebird3.0-server-core 2>/dev/null | grep '/plugins/libEngine12.so$' | head -n 1)
    [[ -n "$engine" ]] || die "the Firebird engine (firebird3.0-server-core) is not installed"
    dirname "$(dirname "$engine")"
}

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

# A real folder of this user (or root) that nobody else may write, or the script stops.
check_private() {
    local owner mode
    [[ -d "$1" && ! -L "$1" ]] || die "refusing $1: not a folder of its own (a link or a file)"
    owner=$(stat -c %u "$1")
    mode=$(stat -c %a "$1")
    [[ "$owner" == "$(id -u)" || "$owner" == 0 ]] || die "refusing $1: it belongs to user $owner"
    (( (8#$mode & 8#022) == 0 )) || die "refusing $1: others may write it (mode $mode)"
}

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
    local parent
    parent=$(dirname "$OVERLAY_ROOT")
    [[ -e "$parent" ]] || { mkdir -p "$parent" && chmod 700 "$parent"; }
    check_private "$parent"
    [[ -e "$OVERLAY_ROOT" || -L "$OVERLAY_ROOT" ]] && check_private "$OVERLAY_ROOT"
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
    check_private "$OVERLAY_ROOT"
}

ensure_packages
SYSTEM_ROOT=$(system_root)
readonly SYSTEM_ROOT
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
    cat "$here/db/schema.sql" "$here/db/passage-keys.sql" "$here/db/sample-data.sql"
    if [[ -n "${KVT_DB_EXTRA_SQL:-}" ]]; then cat "$KVT_DB_EXTRA_SQL"; fi
} >"$script"
isql-fb -q -b -i "$script" </dev/null
mv -n "$partial" "$target"
if [[ -e "$partial" ]]; then
    echo "create-db: $target was created meanwhile by another run, left as it is"
else
    echo "create-db: created $target"
fi
