/*
 * Pauses the calling thread until a steady-clock deadline, unless a hook, shared by all threads
 * under one mutex, takes the pause instead.
 */
#include "QoMonotonicSleep10/MonotonicSleep.h"

#include <memory>
#include <thread>

#include <qo/ThreadSafety.h>
#include "qo/NoDestructor.h"

namespace Qo::MonotonicSleep {
namespace {

struct HookState {
    qo::Mutex mutex;
    std::shared_ptr<const Hook> hook QO_GUARDED_BY(mutex);
};

// Never destroyed, so a thread still pausing during process exit finds a live mutex.
HookState& hookState() {
    static qo::NoDestructor<HookState> state;
    return *state;
}

}  // namespace

std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::now();
}

void sleepSeconds(std::int64_t seconds) {
    std::shared_ptr<const Hook> hook;
    {
        HookState& state = hookState();
        const qo::MutexLock lock(state.mutex);
        // The copied pointer keeps this hook alive if setHook replaces it during the call.
        hook = state.hook;
    }
    // Zero and negative counts reach the hook too.
    if (hook) {
        (*hook)(seconds);
        return;
    }
    if (seconds <= 0) {
        return;
    }
    // Sleep to a deadline so that early wake-ups do not shorten the pause.
    const auto deadline = now() + std::chrono::seconds(seconds);
    while (now() < deadline) {
        std::this_thread::sleep_until(deadline);
    }
}

void setHook(Hook hook) {
    // An empty function becomes a null pointer, which sleepSeconds takes as no hook.
    auto installed = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    HookState& state = hookState();
    const qo::MutexLock lock(state.mutex);
    state.hook = std::move(installed);
}

}  // namespace Qo::MonotonicSleep
