#!/usr/bin/env bash
# Each folder includes only itself and the folders below it (the module table of the design
# notes), so that no two modules include each other; the headless program's folders include
# no Qt Widgets or Charts header; the engine and what lies below it hold no item models (the
# display's models live in app/). Tests (*/tests/) may reach across.
#   usage: module-layers.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
declare -A allowed=(
    [common]="common"
    [net]="net common"
    [protocol]="protocol net common"
    [database]="database common"
    [server]="server protocol net database common"
    [app]="app server protocol net database common"
    [admin]="admin app server protocol net database common"
    [program]="program admin app server protocol net database common"
)
failed=0
for module in "${!allowed[@]}"; do
    [[ -d $module ]] || continue
    while IFS= read -r line; do
        file=${line%%:*}
        included=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
        if [[ " ${allowed[$module]} " != *" $included "* ]]; then
            echo "FAILED: $file includes $included/, above $module/"
            failed=1
        fi
    done < <(grep -rHE '^#include "[^/"]+/' "$module" --include='*.h' --include='*.cpp' |
             grep -v '/tests/')
    if [[ $module != ui ]]; then
        if grep -rlE '^#include <(QtWidgets|QtCharts|QApplication|QWidget|QMainWindow|QChart)' \
            "$module" --include='*.h' --include='*.cpp' | grep -v '/tests/'; then
            echo "FAILED: the files above in $module/ include Qt Widgets or Charts"
            failed=1
        fi
    fi
    case $module in
        server | database | protocol | net | common)
            if grep -rlE '^#include <(QAbstract[A-Za-z]*Model|QStandardItemModel|QStringListModel)>' \
                "$module" --include='*.h' --include='*.cpp' | grep -v '/tests/'; then
                echo "FAILED: the files above in $module/ hold display models, which belong in app/"
                failed=1
            fi
            ;;
    esac
done
((failed == 0)) && echo "module layers: every include points down"
exit $failed
