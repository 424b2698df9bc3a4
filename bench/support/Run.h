#pragma once

// The end of every bench program's main, once its benchmarks are registered.

#include <benchmark/benchmark.h>

namespace qobench {

// Runs the registered benchmarks as the --benchmark_* options ask: main's exit status. An option
// nobody knows ends the program before any benchmark runs.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace qobench
