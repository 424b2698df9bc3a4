#pragma once

// Ending on SIGINT and SIGTERM.
//
// The signals are blocked in every thread and taken by one thread of their own with sigwait, so
// that they are handled wherever the program is: in the constructor, which waits inside the SDK's
// start, in a wait for initialization, or in a relay pause on an SDK thread. That thread closes the
// client and ends the process at once. The main thread meanwhile prints nothing more, and stops at
// its next step; the watch command alone ends on the main thread, through its own close.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>

namespace qoflags {

class Stop {
public:
    // Before any other thread starts, so that the SDK's threads inherit the mask.
    void start();

    // The constructor returned: from now on a stop closes the client through the wrapper.
    void constructed(Qo::LDCSDKWrapper& client);

    // Runs `print` unless a stop is under way, so that nothing is printed after its message.
    template <typename Print>
    void output(Print print) {
        std::unique_lock<std::mutex> lock(mutex_);
        parkIfStopping(lock);
        print();
    }

    // The watch command ends by itself on a signal: `onStop` runs instead of a stop.
    void watching(std::function<void()> onStop);

    // The wrapper is about to go: a stop from now on has nothing to close.
    void released();

    // The main thread's own close, kept apart from a stop's.
    void close(Qo::LDCSDKWrapper& client);

    // A relay pause on an SDK thread; a stop ends it, so that closing the client need not wait for
    // the thread.
    void pause(std::int64_t seconds);

private:
    enum class Phase { Starting, Running, Watching, Closed };

    // A stop is under way: its thread ends the process; the main thread waits for that.
    void parkIfStopping(std::unique_lock<std::mutex>& lock);

    void onSignal(int received);

    std::mutex mutex_;
    std::condition_variable parked_;  // never notified: parked threads wait for the end
    bool stopping_ = false;
    Phase phase_ = Phase::Starting;
    Qo::LDCSDKWrapper* client_ = nullptr;
    std::function<void()> onWatchStop_;

    std::mutex pauseMutex_;
    std::condition_variable pauseEnded_;
    bool pausesEnd_ = false;
};

// The process's one Stop.
Stop& stop();

}  // namespace qoflags
