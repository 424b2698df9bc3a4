#!/usr/bin/env bash
# Runs every bench program of a build and prints the summary of ratios and allocation counts.
#   bash bench/run.sh <builddir>        e.g. build/release (what `./qo bench` builds)
# BENCH_REPETITIONS (default 12), BENCH_MIN_TIME (seconds per repetition, default 0.1) and
# BENCH_PROCESSES (runs of the typed-read program, default 3) tune the run. Repetitions of all
# benchmarks in a program are interleaved at random and the summary uses their medians, so that a
# load that comes and goes hits both sides of a pair alike. The typed reads, whose goal leaves the
# least room, run in several processes and the summary takes the median of their medians: the
# memory layout a process happens to get moves those figures by a few percent.
# The network programs (flag_service, tlsproxy, network; each starts the qo-flag-service it
# measures, on loopback) run BENCH_NETWORK_REPETITIONS times (default 3): a repetition of theirs
# is a thousand changes or a burst of ten thousand, not a call.
set -euo pipefail

build=${1:?usage: bench/run.sh <builddir>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$build/bench"
out="$build/bench-results"
reps=${BENCH_REPETITIONS:-12}
min_time=${BENCH_MIN_TIME:-0.1}
processes=${BENCH_PROCESSES:-3}
network_reps=${BENCH_NETWORK_REPETITIONS:-3}

for name in reads relay proxy startup evaluator endpoints flag_service tlsproxy network; do
    if [ ! -x "$bin/qo_bench_$name" ]; then
        echo "bench/run.sh: $bin/qo_bench_$name is missing; build with the release preset" >&2
        exit 2
    fi
done

run() {
    local name=$1 tag=$2 repetitions=${3:-$reps}
    echo "== qo_bench_$name ($tag)"
    "$bin/qo_bench_$name" \
        --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_display_aggregates_only=true \
        --benchmark_min_time="$min_time" \
        --benchmark_out="$out/$name-$tag.json" --benchmark_out_format=json
}

rm -rf "$out"
mkdir -p "$out"
for i in $(seq 1 "$processes"); do
    run reads "process-$i"
done
for name in relay proxy startup evaluator endpoints; do
    run "$name" "process-1"
done
for name in flag_service tlsproxy network; do
    run "$name" "process-1" "$network_reps"
done

# The service under load beside nginx serving the same bytes (wrk; bash scripts/install-deps.sh
# bench): BENCH_WRK_ROUNDS and BENCH_WRK_SECONDS tune it.
echo "== throughput.py"
python3 "$here/throughput.py" "$build/bin/qo-flag-service" "$out/throughput.json"

echo
echo "== summary (medians of $reps repetitions; typed reads: median of $processes processes)"
python3 "$here/summarize.py" "$out" --markdown "$out/summary.md"
