#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) and runs each
# for SECONDS (default 30) from the seed corpora in tests/fuzz/corpus, a
# target a core at a time. Prints executions and findings per target; exits
# non-zero on any finding. BUILD_ONLY=1 builds them and runs nothing.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
seconds="${1:-30}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DMARLVANE_CUDA=OFF -DMARLVANE_TESTS=OFF \
    -DMARLVANE_FUZZ=ON -DMARLVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build_dir" -j "$(nproc)" >/dev/null || { cmake --build "$build_dir"; exit 1; }
[ "${BUILD_ONLY:-0}" = 1 ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_target() {
    local target=$1 seeds=$2
    mkdir -p "$work/$target" "$work/$target.findings"
    cp "$seeds"* "$work/$target/"
    "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/$target.findings/" "$work/$target" >"$work/$target.log" 2>&1
    echo $? >"$work/$target.status"
}
# Each fuzzer is one process on one core: as many side by side as there are.
running=0
for seeds in tests/fuzz/corpus/*/; do
    if [ $running -ge "$(nproc)" ]; then
        wait -n
        running=$((running - 1))
    fi
    run_target "$(basename "$seeds")" "$seeds" &
    running=$((running + 1))
done
wait

failed=0
for seeds in tests/fuzz/corpus/*/; do
    target=$(basename "$seeds")
    log="$work/$target.log"
    status=$(cat "$work/$target.status")
    runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$')
    findings=$(find "$work/$target.findings" -type f | wc -l)
    printf '%-24s executions %-10s findings %s\n' "$target" "${runs:-?}" "$findings"
    if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
        failed=1
        grep -E 'ERROR|property failed|SUMMARY' "$log" | head -5
        mkdir -p fuzz-findings && cp "$work/$target.findings/"* fuzz-findings/ 2>/dev/null
    fi
done
exit $failed
