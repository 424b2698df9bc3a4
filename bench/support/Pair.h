#pragma once

// Times two calls side by side in one benchmark: each iteration runs a short batch of one, then a
// batch of the other (the order swapping every iteration), so that whatever else the machine does
// meanwhile falls on both alike. The figures are the medians of the batch times, which leaves out
// batches that lost the processor. timeThreadedPair does the same with several threads calling at
// once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "support/Barrier.h"

namespace qobench {

inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Sets the counters base_ns and measured_ns (per call) and ratio (measured over base).
template <typename Base, typename Measured>
void timePair(benchmark::State& state, Base&& base, Measured&& measured, int batch = 64) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> baseTimes;
    std::vector<double> measuredTimes;
    auto timeBatch = [batch](auto& call) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            call();
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / batch;
    };
    bool baseFirst = true;
    for (auto _ : state) {
        if (baseFirst) {
            baseTimes.push_back(timeBatch(base));
            measuredTimes.push_back(timeBatch(measured));
        } else {
            measuredTimes.push_back(timeBatch(measured));
            baseTimes.push_back(timeBatch(base));
        }
        baseFirst = !baseFirst;
    }
    const double baseNs = median(baseTimes);
    const double measuredNs = median(measuredTimes);
    state.counters["base_ns"] = baseNs;
    state.counters["measured_ns"] = measuredNs;
    state.counters["ratio"] = baseNs > 0.0 ? measuredNs / baseNs : 0.0;
}

// The same for two calls made by `threads` threads at once, in alternating phases: in a phase
// every thread makes `batch` calls of one side, all started together and waited for together,
// and the next phase runs the other side (the order swapping every pair of phases). A line's time
// is its share of the phase, all threads together. `call(side, thread)` makes one call of side 0
// (the base) or 1 (the measured one) on that thread; `between()` runs on the timing thread before
// each phase, while every thread waits. Sets the same counters as timePair.
template <typename Call, typename Between>
void timeThreadedPair(benchmark::State& state, int threads, int batch, Call&& call,
                      Between&& between) {
    using Clock = std::chrono::steady_clock;
    qotest::Barrier barrier(static_cast<std::size_t>(threads) + 1);
    int side = 0;
    bool stop = false;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (;;) {
                barrier.arriveAndWait();  // side and stop are set before this
                if (stop) {
                    return;
                }
                for (int i = 0; i < batch; ++i) {
                    call(side, t);
                }
                barrier.arriveAndWait();
            }
        });
    }
    const double lines = static_cast<double>(threads) * batch;
    auto phase = [&](int which) {
        between();
        side = which;
        const auto start = Clock::now();
        barrier.arriveAndWait();
        barrier.arriveAndWait();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / lines;
    };
    std::vector<double> baseTimes;
    std::vector<double> measuredTimes;
    bool baseFirst = true;
    for (auto _ : state) {
        if (baseFirst) {
            baseTimes.push_back(phase(0));
            measuredTimes.push_back(phase(1));
        } else {
            measuredTimes.push_back(phase(1));
            baseTimes.push_back(phase(0));
        }
        baseFirst = !baseFirst;
    }
    between();
    stop = true;
    barrier.arriveAndWait();
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double baseNs = median(baseTimes);
    const double measuredNs = median(measuredTimes);
    state.counters["base_ns"] = baseNs;
    state.counters["measured_ns"] = measuredNs;
    state.counters["ratio"] = baseNs > 0.0 ? measuredNs / baseNs : 0.0;
}

}  // namespace qobench
