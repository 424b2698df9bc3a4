// A host that returns from main while SDK threads are still logging, one of them parked inside a
// relay pause. The process must exit cleanly: exit status 0, no crash, no sanitizer report.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <LDCSDKWrapper.h>
#include <QoBaseCore10/Standin.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <ldclientapi/Standin.h>

namespace {

// Never destroyed: the parked thread waits on them while the process exits.
struct Parking {
    std::mutex mutex;
    std::condition_variable never;
    std::atomic<bool> parked{false};
};
Parking* const g_parking = new Parking;

constexpr int kLoggers = 4;
std::atomic<long> g_lines[kLoggers];

// Keeps bringing new lines, repeats and streaming failures, none of which pause.
void keepLogging(int index) {
    const std::string own = "logger " + std::to_string(index);
    for (long i = 0;; ++i) {
        const std::string line = own + " line " + std::to_string(i % 7);
        ldstandin::emitLog(4, line.c_str());
        ldstandin::emitLog(4, line.c_str());
        ldstandin::emitLog(2, "streaming failed with recoverable error, backing off");
        g_lines[index].fetch_add(1);
    }
}

}  // namespace

int main() {
    Qo::standin::setOption(u"applicationType", u"staging");
    ldstandin::Script script;
    script.initialized = false;
    ldstandin::setScript(script);
    // Long runs: count, but keep nothing.
    ldstandin::setJournaling(false);
    Qo::standin::setLogCapture(false);

    Qo::LDCSDKWrapper wrapper("", "[]", false);
    if (ldstandin::installedLogger() == nullptr) {
        std::fputs("start-up installed no logger\n", stderr);
        return 1;
    }

    Qo::MonotonicSleep::setHook([](std::int64_t) {
        std::unique_lock<std::mutex> lock(g_parking->mutex);
        g_parking->parked.store(true);
        g_parking->never.wait(lock, [] { return false; });
    });
    std::thread([] {
        for (;;) {
            ldstandin::emitLog(4, "connecting to stream");
        }
    }).detach();
    for (int index = 0; index < kLoggers; ++index) {
        std::thread(keepLogging, index).detach();
    }

    // Return only once the pause has begun and every logger is well under way.
    for (;;) {
        bool running = g_parking->parked.load();
        for (const std::atomic<long>& lines : g_lines) {
            running = running && lines.load() >= 1000;
        }
        if (running) {
            break;
        }
        std::this_thread::yield();
    }
    return 0;
}
