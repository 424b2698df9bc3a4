#pragma once

// SIGINT and SIGTERM, the service's stop, taken by a thread of their own.
//
// Both stay blocked in every thread and wait for that thread to take them with sigwait. A handler
// of their own is not enough: one that a thread idle on a condition variable received was seen to
// go unanswered under ThreadSanitizer.

#include <atomic>
#include <functional>
#include <thread>

namespace flagservice {

class StopSignals {
public:
    StopSignals() = default;
    ~StopSignals() { finish(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Blocks both in the calling thread, and so in every thread it starts from then on. Called
    // before any thread exists and before the service says where it listens, so that a signal
    // sent once it has said so is never lost.
    static void block();

    // Starts the thread that waits for one of them; it calls `onStop` for the first, unless
    // finish() came first.
    void start(std::function<void()> onStop);

    // Ends the waiting thread, whether a signal came or not, and joins it.
    void finish();

private:
    void wait();

    std::function<void()> onStop_;
    std::thread thread_;
    std::atomic<bool> ended_{false};  // a signal the waiter takes now is finish()'s own
};

}  // namespace flagservice
