// Fuzzes the SDK log relay with sequences of log lines. The bytes choose each line's level and its
// text (built from pieces that include every phrase the relay reacts to), whether it arrives on the
// host's UI thread, on another thread of the caller or on a thread of the SDK's own, and the state
// of the client and configuration handles, which they change through the wrapper's own API.
//
// A small model of the relay predicts, line by line, what reaches the host log, which pause is
// asked for and when streaming is switched off; the relay must match it exactly. Pauses are
// recorded, never slept, and must stay within 1 to 3600 seconds, powers of two or 3600.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

#include "FuzzSupport.h"

namespace {

const std::string kCurl = "curl response code ";
const std::string kErrorCode = "returned error code";
const std::string kPollFailed = "poll failed will retry again";
const std::string kConnecting = "connecting to stream";
const std::string kStreamingFailed = "streaming failed with recoverable error, backing off";

const char* const kPieces[] = {
    "curl response code ",
    "curl response code",
    "curl response code:",
    "returned error code",
    "poll failed will retry again",
    "connecting to stream",
    "streaming failed with recoverable error, backing off",
    "LaunchDarkly: ",
    "200",
    "503",
    " ",
    ":",
    "\n",
    "x",
};
constexpr std::size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);

bool contains(const std::string& text, const std::string& phrase) {
    return text.find(phrase) != std::string::npos;
}

// ---- what the relay is meant to do
// ---------------------------------------------------------------

struct Entry {
    Qo::AppLogInforTypes type;
    bool wide;
    std::string text;
    bool operator==(const Entry& other) const {
        return type == other.type && wide == other.wide && text == other.text;
    }
};

struct Outcome {
    std::vector<Entry> log;
    std::vector<std::int64_t> pauses;
    bool fallback = false;  // streaming switched off and the polling interval set
};

struct Handles {
    bool config = false;
    bool client = false;
    bool initialized = true;
};

class Model {
public:
    void forget(const std::string& newLast) {
        m_last = newLast;
        m_backoff = 1;
    }

    Outcome feed(int level, const std::string& line, bool uiThread, const Handles& handles) {
        Outcome out;
        const bool repeated = line == m_last;
        const bool keep = contains(m_last, kPollFailed) && contains(line, kErrorCode);
        if (!repeated) {
            if (!keep) {
                m_last = line;
            }
            out.log.push_back({severity(level, line), false, "LaunchDarkly: " + line});
            if (!keep) {
                m_backoff = 1;
            }
        } else if (!uiThread) {
            const bool pollFailing =
                handles.client && !handles.initialized && contains(line, kPollFailed);
            if (pollFailing || contains(line, kConnecting)) {
                out.pauses.push_back(m_backoff);
                m_backoff = m_backoff * 2 > 3600 ? 3600 : m_backoff * 2;
            }
        }
        if (level == 2 && handles.config && handles.client && contains(line, kStreamingFailed) &&
            !handles.initialized) {
            out.fallback = true;
            out.log.push_back({Qo::AppLogNotice, true, "LaunchDarkly: Set to polling mode"});
        }
        return out;
    }

private:
    static Qo::AppLogInforTypes severity(int level, const std::string& line) {
        if (level <= 2) {
            return Qo::AppLogError;
        }
        if (level == 3) {
            return Qo::AppLogWarning;
        }
        if (level == 5 && contains(line, kCurl)) {
            return Qo::AppLogWarning;
        }
        return Qo::AppLogDetail;
    }

    std::string m_last;
    std::int64_t m_backoff = 1;
};

// ---- what the relay did ------------------------------------------------------------------------

std::mutex g_pausesMutex;
std::vector<std::int64_t> g_pauses;

std::vector<std::int64_t> takePauses() {
    std::lock_guard<std::mutex> lock(g_pausesMutex);
    std::vector<std::int64_t> out;
    out.swap(g_pauses);
    return out;
}

bool validPause(std::int64_t seconds) {
    if (seconds == 3600) {
        return true;
    }
    return seconds >= 1 && seconds <= 2048 && (seconds & (seconds - 1)) == 0;
}

std::string describe(const std::vector<Entry>& entries) {
    std::ostringstream out;
    for (const auto& entry : entries) {
        out << "[" << entry.type << (entry.wide ? " wide " : " narrow ") << entry.text.size()
            << " bytes: " << entry.text.substr(0, 120) << "] ";
    }
    return out.str();
}

std::string describe(const std::vector<std::int64_t>& pauses) {
    std::string out;
    for (const auto seconds : pauses) {
        out += std::to_string(seconds) + " ";
    }
    return out;
}

std::vector<Entry> takeLog() {
    std::vector<Entry> out;
    for (const auto& entry : Qo::standin::logEntries()) {
        out.push_back({entry.type, entry.wide, entry.text});
    }
    Qo::standin::clearLog();
    return out;
}

bool fellBackToPolling() {
    int streamingOff = 0;
    int pollingSet = 0;
    for (const auto& call : ldstandin::journal()) {
        if (call.name == "LDConfigSetStreaming") {
            QOFUZZ_CHECK(call.args.size() == 2 && call.args[1] == "false",
                         "streaming set to something else than false");
            ++streamingOff;
        } else if (call.name == "LDConfigSetPollingIntervalMillis") {
            QOFUZZ_CHECK(call.args.size() == 2 && call.args[1] == "86400000",
                         "polling interval set to something else than a day");
            ++pollingSet;
        }
    }
    QOFUZZ_CHECK(streamingOff == pollingSet && streamingOff <= 1,
                 "streaming switched off " + std::to_string(streamingOff) + " times, polling set " +
                     std::to_string(pollingSet) + " times");
    ldstandin::clearJournal();
    return streamingOff == 1;
}

// ---- the run -----------------------------------------------------------------------------------

// A few new starts per input reach every handle state. Each start closes the client before it
// (the library never closes a client that a new init replaced), so that the SDK can release it.
constexpr int kStartsPerInput = 2;

Qo::LDCSDKWrapper* g_wrapper = nullptr;
Model g_model;
Handles g_handles;
std::uint64_t g_syncSerial = 0;

// A line no one has sent before: afterwards the relay and the model agree on what was last, and
// the back-off is 1, whatever the SDK itself logged in between.
void resynchronise() {
    const std::string line = "fuzz sync " + std::to_string(++g_syncSerial);
    takePauses();
    Qo::standin::clearLog();
    ldstandin::emitLog(4, line.c_str());
    const auto log = takeLog();
    const std::vector<Entry> want{{Qo::AppLogDetail, false, "LaunchDarkly: " + line}};
    QOFUZZ_CHECK(log == want, "a new line was not relayed once: " + describe(log));
    g_model.forget(line);
    takePauses();
    ldstandin::clearJournal();
}

void start(bool clientInitReturnsNull, bool initialized) {
    if (g_handles.client) {
        g_wrapper->close();
    }
    ldstandin::Script script;
    script.clientInitReturnsNull = clientInitReturnsNull;
    script.initialized = initialized;
    ldstandin::setScript(script);
    QOFUZZ_CHECK(g_wrapper->init("fuzz-relay", "[]", false), "init failed");
    g_handles.config = true;
    g_handles.client = !clientInitReturnsNull;
    g_handles.initialized = initialized;
    QOFUZZ_CHECK(g_wrapper->isLDClientReady() == g_handles.client, "client handle not as expected");
    Qo::standin::clearBugAlerts();
}

void closeClient() {
    g_wrapper->close();
    if (g_handles.client) {
        g_handles.client = false;
        g_handles.config = false;
    }
}

int chooseLevel(qofuzz::Reader& in) {
    const std::uint8_t pick = in.byte();
    if (pick < 240) {
        return static_cast<int>(pick % 9) - 2;  // -2 .. 6
    }
    return in.int32();
}

std::string composeLine(qofuzz::Reader& in) {
    std::string line;
    const int pieces = in.byte() % 5;
    for (int i = 0; i < pieces; ++i) {
        const std::uint8_t pick = in.byte();
        if (pick % 4 == 3) {
            line += in.text(24);  // arbitrary bytes, NUL included
        } else {
            line += kPieces[pick % kPieceCount];
        }
    }
    return line;
}

void feed(int level, const std::string& text, int where) {
    // The SDK's text ends at its first NUL.
    const std::string line(text.c_str());
    const bool uiThread = where == 0;
    if (where == 0) {
        Qo::standin::setUIThread(std::this_thread::get_id());
    } else {
        Qo::standin::setUIThread(std::thread::id());
    }
    const Outcome want = g_model.feed(level, line, uiThread, g_handles);
    if (where == 2) {
        ldstandin::emitLogOnSdkThread(level, text.c_str());
    } else {
        ldstandin::emitLog(level, text.c_str());
    }
    const auto log = takeLog();
    const auto pauses = takePauses();
    const bool fallback = fellBackToPolling();
    Qo::standin::setUIThread(std::thread::id());

    for (const auto seconds : pauses) {
        QOFUZZ_CHECK(validPause(seconds), "pause of " + std::to_string(seconds) + " s");
    }
    QOFUZZ_CHECK(log == want.log, "level " + std::to_string(level) + " line '" +
                                      line.substr(0, 120) + "': logged " + describe(log) +
                                      ", expected " + describe(want.log));
    QOFUZZ_CHECK(pauses == want.pauses, "line '" + line.substr(0, 120) + "': paused " +
                                            describe(pauses) + ", expected " +
                                            describe(want.pauses));
    QOFUZZ_CHECK(fallback == want.fallback, "line '" + line.substr(0, 120) + "': fallback " +
                                                std::to_string(fallback) + ", expected " +
                                                std::to_string(want.fallback));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Qo::standin::setOption(u"applicationType", u"dev");
    Qo::standin::unsetEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS");
    Qo::standin::setUIThread(std::thread::id());
    Qo::MonotonicSleep::setHook([](std::int64_t seconds) {
        std::lock_guard<std::mutex> lock(g_pausesMutex);
        g_pauses.push_back(seconds);
    });
    // Lives as long as the process: the library keeps no pointer to it, but its subscription must
    // not outlast it.
    g_wrapper = new Qo::LDCSDKWrapper("fuzz-relay", "[]", false);
    g_handles = {true, true, true};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qofuzz::Reader in(data, size);
    // Every input starts with no UI thread and a relay memory of its own. The handles stay as the
    // previous input left them, and the model knows how: a new client for every input would cost
    // a start-up per input for nothing the relay reacts to.
    Qo::standin::setUIThread(std::thread::id());
    // The network stand-in records every proxy query of every start: back to its defaults (direct,
    // peer verification on), which are what this target runs with, so a long run stays flat.
    Qo::standin::resetNetwork();
    resynchronise();

    std::string previous;
    int previousLevel = 4;
    int steps = 0;
    int starts = 0;
    while (!in.empty() && steps++ < 64) {
        const std::uint8_t op = in.byte();
        switch (op % 12) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {  // a new line
                previousLevel = chooseLevel(in);
                previous = composeLine(in);
                feed(previousLevel, previous, in.byte() % 3);
                break;
            }
            case 5:
            case 6:
            case 7: {  // the last line again, at the same or another level
                const int level = in.flag() ? previousLevel : chooseLevel(in);
                feed(level, previous, in.byte() % 3);
                break;
            }
            case 8: {  // a phrase alone, as the SDK writes it while the service is unreachable
                const char* phrases[] = {kPollFailed.c_str(), kConnecting.c_str(),
                                         kStreamingFailed.c_str(), kErrorCode.c_str()};
                previousLevel = chooseLevel(in);
                previous = phrases[in.byte() % 4];
                feed(previousLevel, previous, in.byte() % 3);
                break;
            }
            case 9: {  // a new start, with or without a client, initialized or not
                const std::uint8_t how = in.byte();
                if (++starts > kStartsPerInput) {
                    break;
                }
                start((how & 1) != 0, (how & 2) != 0);
                resynchronise();
                previous.clear();
                break;
            }
            case 10: {
                closeClient();
                resynchronise();
                previous.clear();
                break;
            }
            case 11: {  // the client finishes (or loses) its initialization
                ldstandin::Script script = ldstandin::script();
                script.initialized = in.flag();
                ldstandin::setScript(script);
                g_handles.initialized = script.initialized;
                break;
            }
        }
    }
    QOFUZZ_CHECK_OWNERSHIP();
    return 0;
}
