#!/usr/bin/env bash
# Fresh machine to passing tests: dependencies, build, every test, then the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the
# threaded tests under ThreadSanitizer, then each fuzz target for
# FUZZ_SECONDS (default 30). QUICK=1 runs the first part only. Every stage
# runs even when an earlier one fails; the last line names those that failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
scripts/install-deps.sh all || exit 1

failed=()
stage() {
    local name=$1
    shift
    echo "== $name"
    "$@" || failed+=("$name")
}
# Two tests a core: most black-box tests wait on the miner's (sped) clock
# and on its lines rather than compute, and each waits for the state it
# needs, so they pass beside a second copy of the suite as well.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$((2 * $(nproc)))}"
# The sanitizer and fuzz builds take the cores the plain tests leave idle,
# in the background at the lowest priority, so that the tests' timing stays
# their own; each stage then finds its build done (or finishes it and says
# why it failed).
later_builds() {
    BUILD_ONLY=1 nice -n 19 scripts/sanitize.sh &&
        BUILD_ONLY=1 nice -n 19 scripts/sanitize.sh thread &&
        BUILD_ONLY=1 nice -n 19 scripts/fuzz.sh
}
builds_pid=""
tests() {
    scripts/build.sh || return 1
    if [ "${QUICK:-0}" != 1 ]; then
        later_builds >/dev/null 2>&1 &
        builds_pid=$!
    fi
    ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure
}

stage tests tests
if [ "${QUICK:-0}" != 1 ]; then
    [ -n "$builds_pid" ] && wait "$builds_pid"
    stage sanitizers scripts/sanitize.sh
    stage threads scripts/sanitize.sh thread
    stage fuzzing scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
if [ ${#failed[@]} -ne 0 ]; then
    echo "FAILED stages: ${failed[*]}"
    exit 1
fi
echo "All stages passed."
