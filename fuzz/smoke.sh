#!/usr/bin/env bash
# Builds the fuzz targets under the `fuzz` preset (clang, libFuzzer, ASan and UBSan) and runs each
# for a bounded time from its seed corpus. Fails on any crash, leak, timeout or sanitizer report.
# The targets are independent and each fuzzes on one core, so they run side by side: the whole
# run takes about as long as one target, however many there are.
#
#   fuzz/smoke.sh [seconds per target, default 60] [build folder, default build/fuzz]
#
# New inputs go to a scratch corpus inside the build folder; the seed corpora stay as they are.
# An input that fails is left in <build>/fuzz-artifacts/<target>/: add it to fuzz/corpus/<target>/
# once the fault is fixed, so that every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build/fuzz}
targets=(user_attributes log_relay json_variation flag_data service_request)
jobs=${JOBS:-$(nproc)}

cmake --preset fuzz -B "$build" ${CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target's run; its output goes to its log only.
run_target() {
    local target=$1
    local scratch=$build/fuzz-scratch/$target
    local artifacts=$build/fuzz-artifacts/$target
    rm -rf "$scratch" "$artifacts"
    mkdir -p "$scratch" "$artifacts"
    local dict=()
    [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
    "$build/fuzz/fuzz_$target" "${dict[@]}" -max_total_time="$seconds" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$scratch" "fuzz/corpus/$target"
}

pids=()
# A run that is stopped stops its fuzzers too.
trap 'kill "${pids[@]}" 2>/dev/null; exit 130' INT TERM
echo "--- ${targets[*]/#/fuzz_}: ${seconds} s, side by side"
for target in "${targets[@]}"; do
    run_target "$target" >"$build/fuzz-$target.log" 2>&1 &
    pids+=($!)
done

# Reported in a fixed order once all have ended, so that the output reads the same on every run.
failed=()
for index in "${!targets[@]}"; do
    target=${targets[$index]}
    log=$build/fuzz-$target.log
    status=0
    wait "${pids[$index]}" || status=$?
    echo "--- fuzz_$target"
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' "$log" || true
    # A sanitizer that reports without stopping the run still fails it.
    if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
        echo "fuzz_$target FAILED (exit $status); the end of its log ($log):"
        tail -n 40 "$log"
        ls -l "$build/fuzz-artifacts/$target"
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz smoke failed: ${failed[*]}"
    exit 1
fi
echo "fuzz smoke: every target ran ${seconds} s without a finding"
