#!/usr/bin/env bash
# promtool on packaging/prometheus: "check" validates the alert rules and the example
# configuration, "test" runs the rules' unit tests on their recorded series. Exits 77 (a skip)
# without promtool (Debian package prometheus, scripts/deps.sh installs it).
# Usage: prometheus-rules-test.sh check|test <source dir>
set -uo pipefail
mode=$1
dir=$2/packaging/prometheus
if ! command -v promtool >/dev/null; then
    echo "SKIP: promtool not found (Debian package prometheus)"
    exit 77
fi
case "$mode" in
    check)
        promtool check rules "$dir/kvt-server.rules.yml" || exit 1
        # The example names a token file of the Prometheus host, which promtool wants to see:
        # a copy points at one here.
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
        cp "$dir/kvt-server.rules.yml" "$work/"
        echo example-token >"$work/kvt-server.token"
        sed "s|/etc/prometheus/kvt-server.token|$work/kvt-server.token|" "$dir/prometheus.yml" \
            >"$work/prometheus.yml"
        grep -q "$work/kvt-server.token" "$work/prometheus.yml" || {
            echo "FAIL: prometheus.yml does not read /etc/prometheus/kvt-server.token"
            exit 1
        }
        promtool check config "$work/prometheus.yml"
        ;;
    test)
        cd "$dir" && promtool test rules kvt-server.rules.test.yml
        ;;
    *)
        echo "usage: $0 check|test <source dir>" >&2
        exit 2
        ;;
esac
