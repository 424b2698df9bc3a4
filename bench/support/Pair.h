#pragma once

// Times two calls side by side in one benchmark: each iteration runs a short batch of one, then a
// batch of the other (the order swapping every iteration), so that whatever else the machine does
// meanwhile falls on both alike. The figures are the medians of the batch times, which leaves out
// batches that lost the processor.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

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

}  // namespace qobench
