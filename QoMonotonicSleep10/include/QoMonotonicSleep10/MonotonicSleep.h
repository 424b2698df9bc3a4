#pragma once

// Whole-second pauses measured on the monotonic clock. The relay pauses failing SDK threads through
// this, so tests can record the pauses instead of waiting them out.

#include <chrono>
#include <cstdint>
#include <functional>

#if defined(QOMONOTONICSLEEP10_BUILDING)
#define QOMONOTONICSLEEP10_API __attribute__((visibility("default")))
#else
#define QOMONOTONICSLEEP10_API
#endif

namespace Qo::MonotonicSleep {

QOMONOTONICSLEEP10_API std::chrono::steady_clock::time_point now();

// Blocks the calling thread for `seconds` (nothing for 0 or less), or hands the pause to the
// installed hook.
QOMONOTONICSLEEP10_API void sleepSeconds(std::int64_t seconds);

// Test seam: while a hook is installed, sleepSeconds calls it instead of sleeping. An empty
// function restores real sleeping. The hook runs on the pausing thread, outside any lock of ours.
using Hook = std::function<void(std::int64_t seconds)>;
QOMONOTONICSLEEP10_API void setHook(Hook hook);

}  // namespace Qo::MonotonicSleep
