#include "StopSignals.h"

#include <pthread.h>

#include <csignal>
#include <utility>

namespace flagservice {

namespace {

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void StopSignals::block() {
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopSignals::start(std::function<void()> onStop) {
    onStop_ = std::move(onStop);
    thread_ = std::thread([this] { wait(); });
}

void StopSignals::wait() {
    const sigset_t set = stopSignalSet();
    int signal = 0;
    sigwait(&set, &signal);  // fails only for a set it cannot wait for, which this is not
    if (!ended_.load())
        onStop_();
}

void StopSignals::finish() {
    if (!thread_.joinable())
        return;
    ended_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

}  // namespace flagservice
