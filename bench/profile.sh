#!/usr/bin/env bash
# Where a new line's instructions go: the fair floor and the relay (levels 4 and 5) under callgrind,
# counted per line and put in buckets by bench/profile.py.
#   bash bench/profile.sh [builddir]
# What a typed read adds to the SDK call: qo_bench_reads' bool, isFlagEnabled, int, double and
# string rows under callgrind, and the instructions of one SDK call and one wrapper call.
#   bash bench/profile.sh reads [builddir]
# Without a build folder it builds the benchmarks in build/profile: the release preset with debug
# information, which leaves the code as it is and lets the profile tell inlined code apart. The
# profiles and the table (profile.md) go to <builddir>/profile.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
mode=relay
if [ "${1:-}" = reads ]; then
    mode=reads
    shift
fi
build=${1:-}
if [ -z "$build" ]; then
    build="$root/build/profile"
    (cd "$root" && cmake --preset release -B "$build" -DCMAKE_CXX_FLAGS=-g >/dev/null)
    cmake --build "$build" -j "${JOBS:-8}" --target "qo_bench_$mode" >/dev/null
fi
if ! command -v valgrind >/dev/null; then
    echo "bench/profile.sh: valgrind is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
fi
out="$build/profile"
mkdir -p "$out"

if [ "$mode" = reads ]; then
    # The whole program is recorded: each function's inclusive cost per call is what is compared.
    valgrind --tool=callgrind --callgrind-out-file="$out/reads.callgrind" \
        "$build/bench/qo_bench_reads" \
        --benchmark_filter='^read/(bool|isFlagEnabled|int|double|string)$' \
        --benchmark_min_time=0.02 >"$out/reads.log" 2>&1
    python3 "$here/profile.py" reads "$out" --markdown "$out/reads.md"
    exit
fi

# $1: profile name, $2: benchmark, $3: the function whose calls are counted.
record() {
    valgrind --tool=callgrind --callgrind-out-file="$out/$1.callgrind" --toggle-collect="$3" \
        "$build/bench/qo_bench_relay" --benchmark_filter="$2" --benchmark_min_time=0.02 \
        >"$out/$1.log" 2>&1
}
record floor '^relay/newline/vs-floor/level:4$' '*floorLog*'
record relay-level4 '^relay/newline/vs-floor/level:4$' '*logLDCallback*'
record relay-level5 '^relay/newline/vs-floor/level:5$' '*logLDCallback*'

python3 "$here/profile.py" "$out" --markdown "$out/profile.md"
