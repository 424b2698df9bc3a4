#include "Host.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/Standin.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>
#include <qo/NoDestructor.h>

#include "Console.h"
#include "Stop.h"

namespace qoflags {

namespace {

std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // option values here are ASCII
}

// Under --quick a thread that keeps failing asks for the same pause hundreds of times a second:
// a length is announced once for as long as it repeats, and the repeats are counted.
struct PauseLines {
    std::mutex mutex;
    // No pause has been shown yet; -1 rather than 0, so that a first pause of 0 s is announced
    // too.
    std::int64_t last = -1;
    std::size_t repeats = 0;
};

PauseLines& pauseLines() {
    static qo::NoDestructor<PauseLines> lines;  // SDK threads may still pause during exit
    return *lines;
}

// The caller must hold the record's mutex. The count is cleared, so a run of repeats is reported
// once.
void sayRepeats(PauseLines& lines) {
    if (lines.repeats > 0)
        errorLine("qo-flags: ... the relay's pause of " + std::to_string(lines.last) +
                  " s (repeated " + std::to_string(lines.repeats) + " times)");
    lines.repeats = 0;
}

void announcePause(std::int64_t seconds) {
    PauseLines& lines = pauseLines();
    std::lock_guard<std::mutex> lock(lines.mutex);
    // For pauses of 1, 1, 1 and 2 s, the first is shown, the next two are counted, and the last
    // prints "repeated 2 times" for 1 s before its own line.
    if (seconds == lines.last) {
        ++lines.repeats;
        return;
    }
    sayRepeats(lines);
    lines.last = seconds;
    errorLine("qo-flags: the relay pauses an SDK thread for " + std::to_string(seconds) + " s");
}

}  // namespace

// A run of repeats is otherwise reported only when a different length follows, so the last run
// needs this call.
void reportRepeatedPauses() {
    PauseLines& lines = pauseLines();
    std::lock_guard<std::mutex> lock(lines.mutex);
    sayRepeats(lines);
}

void setUpHost(const Options& options) {
    Qo::standin::setLogEcho(true);
    Qo::standin::setUIThread(std::this_thread::get_id());
    Qo::standin::setOption(u"applicationType", wide(options.environment));
    Qo::standin::setProxyServer(options.proxy);
    Qo::standin::setPeerVerification(options.verifyPeer);
    if (options.poll)
        Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    ldstandin::setDataFile(options.dataFile);
    // Set either way, so that the SDK follows this program's choice and not its own reading of
    // the environment.
    ldstandin::setServiceUrl(options.serviceUrl);
    if (options.quick) {
        ldstandin::setRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
        ldstandin::setClientInitWaitLimit(std::chrono::milliseconds(0));
        ldstandin::setDataCheckInterval(std::chrono::milliseconds(10));
    }
}

void announcePauses(bool quick) {
    // The hook outlives this call, so it holds `quick` by value. The record's mutex is released
    // before the pause begins, so a waiting thread does not hold up another's announcement.
    Qo::MonotonicSleep::setHook([quick](std::int64_t seconds) {
        announcePause(seconds);
        if (!quick)
            stop().pause(seconds);
    });
}

void scheduleOutage(const Options& options) {
    ldstandin::setOutage(options.outageKind);
    // Taken before the service goes down, so that attempts made from then on count: with 2 before
    // and an outage of 3, the wait is for a total of 5.
    std::size_t attemptsBefore = ldstandin::connectionAttempts();
    ldstandin::setServiceReachable(false);
    if (options.outageSeconds > 0)
        errorLine("qo-flags: the flag service is down for " +
                  std::to_string(options.outageSeconds) + " s");
    else
        errorLine("qo-flags: the flag service is down for " +
                  std::to_string(options.outageAttempts) + " attempts to reach it");
    // The thread is detached and outlives this call, hence the copies of the options and the
    // count.
    std::thread([options, attemptsBefore] {
        if (options.outageSeconds > 0)
            std::this_thread::sleep_for(std::chrono::seconds(options.outageSeconds));
        else
            ldstandin::waitForConnectionAttempts(attemptsBefore + options.outageAttempts,
                                                 std::chrono::hours(24));
        // Said before the service is reachable again, so that this line precedes whatever the
        // reconnecting SDK prints.
        errorLine("qo-flags: the flag service is back");
        ldstandin::setServiceReachable(true);
    }).detach();
}

}  // namespace qoflags
