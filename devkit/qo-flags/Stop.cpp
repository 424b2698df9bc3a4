/*
 * Turns SIGINT and SIGTERM into an orderly end of the process. A detached thread takes the signal
 * and reads the phase the main thread last reported: it then either runs the watch callback and
 * returns, or closes the client and exits. One mutex covers the phase and the client pointer; a
 * second one covers the relay pauses.
 */
#include "Stop.h"

#include <pthread.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include <ldclientapi/Standin.h>
#include <qo/NoDestructor.h>

#include "Console.h"

namespace qoflags {

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void Stop::start() {
    sigset_t signals = stopSignals();
    // sigwait needs the signals blocked; unblocked, their default action would kill the process
    // before the client is closed.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([this, signals] {
        int received = 0;
        if (sigwait(&signals, &received) == 0)
            onSignal(received);
    }).detach();
}

void Stop::constructed(Qo::LDCSDKWrapper& client) {
    std::unique_lock<std::mutex> lock(mutex_);
    parkIfStopping(lock);
    client_ = &client;
    phase_ = Phase::Running;
}

void Stop::watching(std::function<void()> onStop) {
    std::unique_lock<std::mutex> lock(mutex_);
    parkIfStopping(lock);
    onWatchStop_ = std::move(onStop);
    phase_ = Phase::Watching;
}

void Stop::released() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ != Phase::Watching)
        parkIfStopping(lock);
    client_ = nullptr;
    phase_ = Phase::Closed;
}

void Stop::close(Qo::LDCSDKWrapper& client) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ != Phase::Watching)
        parkIfStopping(lock);
    // Closed under the lock: a signal arriving now waits in onSignal, then finds Closed and does
    // not close again.
    client.close();
    phase_ = Phase::Closed;
}

void Stop::pause(std::int64_t seconds) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    // Once pausesEnd_ is set, later pauses return at once too.
    pauseEnded_.wait_for(lock, std::chrono::seconds(seconds), [this] { return pausesEnd_; });
}

void Stop::parkIfStopping(std::unique_lock<std::mutex>& lock) {
    while (stopping_)
        parked_.wait(lock);
}

void Stop::onSignal(int received) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ == Phase::Watching) {
        // Copied and unlocked first, so the callback runs without mutex_ and the main thread can
        // go on to close().
        std::function<void()> onStop = onWatchStop_;
        lock.unlock();
        onStop();
        return;
    }
    // From here mutex_ stays held until _exit, which keeps the main thread out of output() and
    // close().
    stopping_ = true;
    const char* name = received == SIGINT ? "SIGINT" : "SIGTERM";
    errorLine(std::string("qo-flags: ") + name + ": closing the client");
    {
        // Set under the lock, so a pause about to sleep cannot miss the notification.
        std::lock_guard<std::mutex> pauses(pauseMutex_);
        pausesEnd_ = true;
    }
    pauseEnded_.notify_all();
    switch (phase_) {
        case Phase::Starting:
            // The constructor has not returned: the wrapper has no client yet, but the SDK may
            // have made the one it is starting. Closing it ends the start-up wait.
            if (LDClient* starting = ldstandin::lastClient())
                LDClientClose(starting);
            break;
        case Phase::Running:
            client_->close();
            break;
        case Phase::Watching:
        case Phase::Closed:
            break;
    }
    errorLine("qo-flags: the client is closed");
    // _exit flushes no streams. Its status is 128 plus the signal number: 130 for SIGINT (2), 143
    // for SIGTERM (15).
    std::cout.flush();
    // Not exit(): the main thread and the SDK's threads are still running, and static
    // destruction would pull the host's objects from under them.
    _exit(128 + received);
}

Stop& stop() {
    static qo::NoDestructor<Stop> instance;
    return *instance;
}

}  // namespace qoflags
