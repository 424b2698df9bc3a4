#include "QoMonotonicSleep10/MonotonicSleep.h"

#include <memory>
#include <mutex>
#include <thread>

namespace Qo::MonotonicSleep {
namespace {

// Never destroyed: SDK threads may still pause while the process runs its exit handlers.
std::mutex& hookMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::shared_ptr<const Hook>& installedHook() {
    static auto* hook = new std::shared_ptr<const Hook>;
    return *hook;
}

}  // namespace

std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::now();
}

void sleepSeconds(std::int64_t seconds) {
    std::shared_ptr<const Hook> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        hook = installedHook();
    }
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
    auto installed = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(hookMutex());
    installedHook() = std::move(installed);
}

}  // namespace Qo::MonotonicSleep
