#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a while on a copy
# of its seed corpus in fuzz/corpus/. A crash fails the run and leaves its input in
# build-fuzz/artifacts/.
#   usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVT_FUZZ=ON >/dev/null
targets=(ini_file frame_parser proxy_header)
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null
mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
    work=build-fuzz/corpus/$t
    mkdir -p "$work"
    cp -n fuzz/corpus/"$t"/* "$work"/
    echo "fuzzing $t for $seconds s"
    build-fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix=build-fuzz/artifacts/"$t"- "$work" 2>&1 |
        grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|ERROR|SUMMARY' || true
    if ls build-fuzz/artifacts/"$t"-* >/dev/null 2>&1; then
        echo "fuzz_$t found a failing input: $(ls build-fuzz/artifacts/"$t"-*)" >&2
        exit 1
    fi
done
