#pragma once

// Heap allocations made on the calling thread, as counted by the bench binary's own global
// operator new. Each bench executable links AllocCount.cpp, so every C++ allocation of the process
// (the wrapper's, the stand-ins' and the runtime's inside them) passes through it. Memory taken
// with malloc directly is not counted.

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace qobench {

// Allocations made on this thread since it started.
std::uint64_t threadAllocations();

// The allocations of one call of `call`, `runs` times over after `warmup` uncounted calls.
template <typename Call>
std::uint64_t countOne(Call& call) {
    const std::uint64_t before = threadAllocations();
    call();
    return threadAllocations() - before;
}

// The count most calls make. The warm-up lets outputs reach their final capacity; taking the most
// frequent count leaves out what a container inside the stand-ins does now and then (a rehash, a
// growth), which is neither the call's own cost nor the same from one run to the next.
inline std::uint64_t mostFrequent(const std::vector<std::uint64_t>& counts) {
    std::map<std::uint64_t, int> seen;
    for (std::uint64_t c : counts) {
        ++seen[c];
    }
    return std::max_element(seen.begin(), seen.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

template <typename Call>
std::uint64_t allocationsPerCall(Call&& call, int runs = 512, int warmup = 16) {
    for (int i = 0; i < warmup; ++i) {
        call();
    }
    std::vector<std::uint64_t> counts;
    counts.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        counts.push_back(countOne(call));
    }
    return mostFrequent(counts);
}

// The same for two calls made alternately, so that both see the same state of the stand-ins.
template <typename A, typename B>
std::pair<std::uint64_t, std::uint64_t> pairedAllocationsPerCall(A&& a, B&& b, int runs = 512,
                                                                 int warmup = 16) {
    for (int i = 0; i < warmup; ++i) {
        a();
        b();
    }
    std::vector<std::uint64_t> countsA, countsB;
    countsA.reserve(static_cast<std::size_t>(runs));
    countsB.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        countsA.push_back(countOne(a));
        countsB.push_back(countOne(b));
    }
    return {mostFrequent(countsA), mostFrequent(countsB)};
}

}  // namespace qobench
