#!/usr/bin/env bash
# Creates what a new site starts from in FOLDER when it is absent: the sample embedded
# database (kvt.fdb) and a settings file (kvt-server.ini) with the settings a new site should
# have: a pool of attachments with group commit. An existing file is never touched.
#   scripts/site-settings.sh FOLDER [PORT]     PORT: where the server listens (default 8800)
set -euo pipefail
if [[ $# -lt 1 || $1 == -h || $1 == --help ]]; then
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
    [[ $# -ge 1 ]] && exit 0
    exit 2
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
home="$(mkdir -p "$1" && cd "$1" && pwd)"
port="${2:-8800}"
bash "$here/scripts/create-db.sh" "$home/kvt.fdb"
if [[ ! -e "$home/kvt-server.ini" ]]; then
    cat >"$home/kvt-server.ini" <<INI
[Settings]
Port=$port
IPs=1
IP1=127.0.0.1

[Database Settings]
name=$home/kvt.fdb
user=SYSDBA
charSet=UTF8
serverName=
port=0
; 8 attachments shared by every terminal, and passages that arrive while a commit runs
; share the next one (a passage alone commits at once). A site whose procedures keep state
; per attachment sets attachments=0 (an attachment per terminal) and groupCommit=0.
attachments=8
groupCommit=1
INI
    chmod 600 "$home/kvt-server.ini"
    echo "Created $home/kvt-server.ini"
fi
