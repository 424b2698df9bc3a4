// The host's callbacks: the SDK's own log lines, and the control surface that drives the logger,
// the status callback and the flag listeners the way the SDK would.

#include <condition_variable>
#include <thread>

#include "Callbacks.h"
#include "Handles.h"
#include "State.h"
#include "qo/NoDestructor.h"
#include "qo/ThreadSafety.h"

namespace ldstandin {
namespace detail {

void log(int level, const std::string& line) {
    State& s = state();
    LDLogCallback logger = s.logger.load();
    if (logger && level <= s.logLevel.load())
        logger(level, line.c_str());
}

}  // namespace detail

using namespace detail;

LDLogCallback installedLogger() {
    return state().logger.load();
}

int installedLogLevel() {
    return state().logLevel.load();
}

void emitLog(int level, const char* text) {
    if (LDLogCallback logger = state().logger.load())
        logger(level, text);
}

namespace {

// A thread of the SDK's own that delivers one line at a time and then waits for the next. Lines
// are delivered on threads kept for reuse rather than on a new thread each: a long run would
// otherwise leave a dead thread's bookkeeping behind per line in some runtimes (the sanitizers').
class SdkThread {
public:
    SdkThread() : thread_([this] { run(); }) { thread_.detach(); }

    void deliver(int level, const char* text) {
        qo::UniqueLock lock(mutex_);
        level_ = level;
        text_ = text;
        pending_ = true;
        changed_.notify_all();
        lock.wait(changed_, [&]() QO_REQUIRES(mutex_) { return !pending_; });
    }

private:
    void run() {
        qo::UniqueLock lock(mutex_);
        while (true) {
            lock.wait(changed_, [&]() QO_REQUIRES(mutex_) { return pending_; });
            const int level = level_;
            const char* const text = text_;
            lock.unlock();
            emitLog(level, text);
            lock.lock();
            pending_ = false;
            changed_.notify_all();
        }
    }

    qo::Mutex mutex_;
    std::condition_variable changed_;
    bool pending_ QO_GUARDED_BY(mutex_) = false;
    int level_ QO_GUARDED_BY(mutex_) = 0;
    const char* text_ QO_GUARDED_BY(mutex_) = nullptr;
    std::thread thread_;  // last: it starts running at once
};

// The idle ones. Lines that arrive together (one held in a pause, say) each get a thread of their
// own, so there are as many as there were lines at once, never more. Never destroyed: they wait
// for lines until the process ends.
struct SdkThreads {
    qo::Mutex mutex;
    std::vector<SdkThread*> idle QO_GUARDED_BY(mutex);
};

SdkThreads& sdkThreads() {
    static qo::NoDestructor<SdkThreads> threads;
    return *threads;
}

}  // namespace

void emitLogOnSdkThread(int level, const char* text) {
    SdkThreads& threads = sdkThreads();
    SdkThread* thread = nullptr;
    {
        qo::MutexLock lock(threads.mutex);
        if (!threads.idle.empty()) {
            thread = threads.idle.back();
            threads.idle.pop_back();
        }
    }
    if (!thread)
        thread = new SdkThread;
    thread->deliver(level, text);
    qo::MutexLock lock(threads.mutex);
    threads.idle.push_back(thread);
}

LDStatusCallback installedStatusCallback() {
    return state().statusCallback.load();
}

void emitStatus(int status) {
    if (LDStatusCallback callback = state().statusCallback.load())
        callback(status);
}

void emitFlagChange(const std::string& key, int status) {
    std::vector<LDFlagListener> listeners = withState([&](State& s) QO_REQUIRES(State::mutex) {
        std::vector<LDFlagListener> found;
        for (LDClient* client : s.clients) {
            if (s.registry.at(client).status != Entry::Status::Live)
                continue;
            auto forKey = client->listeners.find(key);
            if (forKey != client->listeners.end())
                found.insert(found.end(), forKey->second.begin(), forKey->second.end());
        }
        return found;
    });
    // Outside the lock: a listener may read flags.
    for (LDFlagListener listener : listeners)
        listener(key.c_str(), status);
}

}  // namespace ldstandin
