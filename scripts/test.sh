#!/usr/bin/env bash
# Installs what is missing, starts a Firebird server on loopback for the server-mode tests,
# builds everything with warnings as errors and runs every test. CTest's summary closes the
# output of each suite.
#
#   scripts/test.sh           everything CI runs: the three suites below, then each fuzz
#                             target for half a minute (scripts/fuzz.sh; longer runs by hand)
#   scripts/test.sh --normal  the normal suite, in build/ (the quick check while you work)
#   scripts/test.sh --tsan    the suite under ThreadSanitizer, in build-tsan/
#   scripts/test.sh --asan    the suite under AddressSanitizer and UBSan, in build-asan/
#   scripts/test.sh --fuzz    the fuzz targets (with suite options: after those suites)
#
# KVT_FB_SERVER_RUNNING=1, with KVT_FB_SERVER_PASSWORD set, uses the Firebird server that
# already listens on 127.0.0.1:3050 instead of starting (and afterwards stopping) one.
set -euo pipefail
cd "$(dirname "$0")/.."

modes=()
fuzz=0
for arg in "$@"; do
    case "$arg" in
        --normal) modes+=(normal) ;;
        --tsan) modes+=(tsan) ;;
        --asan) modes+=(asan) ;;
        --fuzz) fuzz=1 ;;
        -h | --help)
            sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "test.sh: unknown option $arg (try --help)" >&2
            exit 2
            ;;
    esac
done
if [[ ${#modes[@]} -eq 0 ]] && ((!fuzz)); then
    modes=(normal tsan asan)
    fuzz=1
fi

bash scripts/deps.sh server console
if [[ "${KVT_FB_SERVER_RUNNING:-}" == "1" ]]; then
    if [[ -z "${KVT_FB_SERVER_PASSWORD:-}" ]]; then
        echo "test.sh: KVT_FB_SERVER_RUNNING=1 needs KVT_FB_SERVER_PASSWORD" >&2
        exit 2
    fi
else
    # A fresh random password for the throw-away test server; it is never stored.
    export KVT_FB_SERVER_PASSWORD="${KVT_FB_SERVER_PASSWORD:-$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')}"
    if [[ -x scripts/fb-server.sh ]]; then
        bash scripts/fb-server.sh start
        trap 'bash scripts/fb-server.sh stop >/dev/null 2>&1 || true' EXIT
    fi
fi

supp="$PWD/scripts/sanitizers"
# Every suite builds with line tables only (-g1): the sanitizers' reports and gdb's stacks
# need no more, and the full debug information costs a third of the compile time.
lean_debug=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# AddressSanitizer's own advice is -O1; with UBSan beside it, -O2 costs a third more compile
# time for nothing that the suite checks.
asan_debug=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
status=0
for mode in "${modes[@]}"; do
    exclude=""
    case "$mode" in
        normal)
            dir=build
            flags=(-DKVT_WERROR=ON "${lean_debug[@]}")
            ;;
        tsan)
            dir=build-tsan
            flags=(-DKVT_SANITIZE=thread "${lean_debug[@]}")
            # intercept_tls_get_addr=0: as for ASan below; here the runtime resets the
            # shadow of the made-up range and crashes in a database worker.
            export TSAN_OPTIONS="suppressions=$supp/tsan.supp halt_on_error=1 second_deadlock_stack=1 intercept_tls_get_addr=0"
            # Fifty connections at once need more thread shadow memory than TSan can map;
            # the other registration tests cover the same code at a size it can run.
            # The window tests: Qt Gui paints and converts images on its own thread pool, which
            # Qt synchronises with futex-based locks that TSan does not see, so each of them
            # reports races between two frames of Qt. The window's code runs on the main thread
            # only (AssertMainThread), and its hand-off from the server threads is the same
            # PostToMainThread that the server and program tests run here.
            # The benchmark and the package test measure or install, they check no threads;
            # the fault scripts measure a whole program against time limits.
            # The listener under a limit of one descriptor: ThreadSanitizer's runtime needs
            # descriptors of its own, so the test's own connect fails first.
            # The browser test: a browser's waits on thousands of rows at TSan's pace outlast
            # its bounds; the event streams' threads run under TSan in admin_tests.
            # The capped attaches to a frozen server: the process ends with attaches still
            # waiting inside the client library, whose engine plugin is then unloaded, and TSan
            # ends any process that unloads a library its suppressions name; the normal and
            # ASan suites run it.
            exclude="FiftyConnectionsRaceForOneIdentifier|Window\\.|bench_smoke|bench_attachments_smoke|bench_commit_smoke|cluster_demo|package_install|fault_|AFailedListenerStopsListening|console_browser|AttachesToAFrozenServerLeaveABoundedNumberOfThreads"
            ;;
        asan)
            dir=build-asan
            flags=(-DKVT_SANITIZE=address "${asan_debug[@]}")
            # intercept_tls_get_addr=0: this runtime takes a dynamic TLS block that starts 16
            # bytes into a page for one with an old glibc's header in front, reads a size
            # and start from before it, and its leak check then scans that made-up range and
            # crashes at exit. Dynamic TLS is then not scanned as a root, which can only add
            # leak reports, never hide one.
            export ASAN_OPTIONS="detect_leaks=1 strict_init_order=1 intercept_tls_get_addr=0"
            export LSAN_OPTIONS="suppressions=$supp/lsan.supp print_suppressions=0"
            export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
            # The listener under a limit of one descriptor: UBSan's type check of the thread
            # object reads the process's maps, which needs a descriptor of its own.
            # The browser test runs in the normal suite; the streams' code runs here in
            # admin_tests.
            exclude="bench_smoke|bench_attachments_smoke|bench_commit_smoke|cluster_demo|package_install|fault_|AFailedListenerStopsListening|console_browser"
            ;;
    esac
    echo "== test.sh: $mode suite in $dir (${SECONDS} s since the start)"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
    cmake --build "$dir" -j"$(nproc)" 2>&1 | grep -E 'warning|error|Error' || true
    cmake --build "$dir" -j"$(nproc)" >/dev/null
    args=(--test-dir "$dir" --output-on-failure -j2 --timeout 1200)
    [[ -n "$exclude" ]] && args+=(-E "$exclude")
    ctest "${args[@]}" || status=1
done
if ((fuzz)); then
    echo "== test.sh: fuzz targets (${SECONDS} s since the start)"
    bash scripts/fuzz.sh 30 || status=1
fi
echo "== test.sh: done in ${SECONDS} s"
exit "$status"
