// The SDK's log lines on their way into the host log: severities, repeats, the back-off that slows
// down a client failing to reach the service, and the switch to polling when streaming cannot be
// established while the client starts.
//
// This code runs on the SDK's own threads (and on the host's UI thread), so it must never throw,
// never pause the UI thread and never sleep while holding its lock.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <QoBaseCore10/AppLog.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Platform.h>
#include <ldclientapi/ldapi.h>
#include <qo/ThreadSafety.h>

#include "LDCSDKWrapperState.h"

namespace Qo {

namespace {

constexpr std::string_view kLinePrefix = "LaunchDarkly: ";
constexpr std::string_view kCurlResponseCode = "curl response code ";
constexpr std::string_view kReturnedErrorCode = "returned error code";
constexpr std::string_view kPollFailed = "poll failed will retry again";
constexpr std::string_view kConnectingToStream = "connecting to stream";
constexpr std::string_view kStreamingRecoverable =
    "streaming failed with recoverable error, backing off";

// One pause an hour at most: a client that cannot connect still tries now and then.
constexpr std::int64_t kMaxBackoffSeconds = 3600;
// Same cadence as polling asked for at start-up: once a day.
constexpr int kPollingIntervalMillis = 86400000;

// What a line holds of the phrases a repeat acts on.
struct LinePhrases {
    bool pollFailed = false;
    bool connectingToStream = false;
};

// What the relay remembers between calls. Never destroyed: the host may return from main while an
// SDK thread is still logging or sits in a pause, and that thread must find its lock and its
// remembered line intact while the exit handlers run.
struct RelayState {
    qo::Mutex mutex;
    // The previous line, as the SDK gave it.
    std::string lastLDLogMessage QO_GUARDED_BY(mutex);
    // The length of the next pause.
    std::int64_t ldBackoffSeconds QO_GUARDED_BY(mutex) = 1;
    // The phrases of lastLDLogMessage, found once it is first needed. Every repeat equals the
    // remembered line, so during an outage the searches are not made again on each repeat.
    std::optional<LinePhrases> lastPhrases QO_GUARDED_BY(mutex);
};

RelayState& relayState() {
    static RelayState* const state = new RelayState;
    return *state;
}

bool contains(std::string_view text, std::string_view phrase) {
    return text.find(phrase) != std::string_view::npos;
}

LinePhrases phrasesOf(std::string_view line) {
    LinePhrases phrases;
    phrases.pollFailed = contains(line, kPollFailed);
    phrases.connectingToStream = contains(line, kConnectingToStream);
    return phrases;
}

// For a repeat.
const LinePhrases& rememberedPhrases(RelayState& relay) QO_REQUIRES(relay.mutex) {
    if (!relay.lastPhrases) {
        relay.lastPhrases = phrasesOf(relay.lastLDLogMessage);
    }
    return *relay.lastPhrases;
}

AppLogInforTypes severityOf(int level, std::string_view line) {
    if (level <= LD_LOG_ERROR) {
        return AppLogError;
    }
    if (level == LD_LOG_WARNING) {
        return AppLogWarning;
    }
    // The SDK reports failed HTTP exchanges at debug level; they matter more than its chatter.
    if (level == LD_LOG_DEBUG && contains(line, kCurlResponseCode)) {
        return AppLogWarning;
    }
    return AppLogDetail;
}

// Whether a repeated line with these phrases, seen off the UI thread, means the client keeps
// failing to connect.
bool shouldThrottle(const LinePhrases& phrases) {
    if (phrases.pollFailed) {
        LDClient* client = currentClient();
        // Once initialized, a failed poll is an ordinary hiccup: leave the SDK to its own pace.
        if (client != nullptr && LDClientIsInitialized(client) == 0) {
            return true;
        }
    }
    return phrases.connectingToStream;
}

// Pauses the SDK thread that keeps failing, doubling the next pause. The lock is not held during
// the sleep: other threads keep logging, and a new line may reset the back-off meanwhile, in which
// case the doubling starts from the reset value.
void throttle() {
    RelayState& relay = relayState();
    std::int64_t pause = 0;
    {
        const qo::MutexLock lock(relay.mutex);
        pause = relay.ldBackoffSeconds;
    }
    MonotonicSleep::sleepSeconds(pause);
    const qo::MutexLock lock(relay.mutex);
    relay.ldBackoffSeconds = std::min(relay.ldBackoffSeconds * 2, kMaxBackoffSeconds);
}

// The prefixed line is composed in a buffer of the calling thread's, so that relaying a new line
// allocates nothing once the thread has logged before. The state is a plain thread-local that
// outlives the buffer: a thread that logs again after its buffer was destroyed (the main thread
// during the host's exit), or from inside the host log call, composes into a local string instead.
enum class BufferState : unsigned char { Unused, Idle, Busy, Gone };
thread_local BufferState composeBufferState = BufferState::Unused;

struct ComposeBuffer {
    ~ComposeBuffer() { composeBufferState = BufferState::Gone; }
    std::string text;
};
thread_local ComposeBuffer composeBuffer;

// A buffer that once held a huge line gives the memory back rather than keep it for the thread.
constexpr std::size_t kKeptCapacity = 64 * 1024;

void writeLine(AppLogInforTypes type, std::string_view line) {
    if (composeBufferState == BufferState::Unused || composeBufferState == BufferState::Idle) {
        std::string& text = composeBuffer.text;
        composeBufferState = BufferState::Busy;
        try {
            text.assign(kLinePrefix).append(line);
            AppLogMgr::get().appLog(type, text);
        } catch (...) {
            composeBufferState = BufferState::Idle;
            throw;
        }
        if (text.capacity() > kKeptCapacity) {
            std::string().swap(text);
        }
        composeBufferState = BufferState::Idle;
        return;
    }
    std::string text;
    text.reserve(kLinePrefix.size() + line.size());
    text.append(kLinePrefix).append(line);
    AppLogMgr::get().appLog(type, text);
}

// Relays one line and throttles a failing client.
void relayLine(int level, std::string_view line) {
    RelayState& relay = relayState();
    bool isNew = false;
    LinePhrases phrases;
    {
        // Classifying, remembering and resetting form one step, so that threads bringing the same
        // new line at once log it only once.
        const qo::MutexLock lock(relay.mutex);
        isNew = relay.lastLDLogMessage != line;
        if (isNew) {
            // An error code between two failed polls belongs to the same outage: keep the poll
            // failure as the previous line, so that the next one still counts as a repeat.
            const bool rememberedPollFailed = relay.lastPhrases
                                                  ? relay.lastPhrases->pollFailed
                                                  : contains(relay.lastLDLogMessage, kPollFailed);
            const bool keep = rememberedPollFailed && contains(line, kReturnedErrorCode);
            if (!keep) {
                relay.lastLDLogMessage.assign(line.data(), line.size());
                relay.lastPhrases.reset();
                relay.ldBackoffSeconds = 1;
            }
        } else {
            phrases = rememberedPhrases(relay);
        }
    }

    if (isNew) {
        // Written outside the lock: the decision to write was made once above, and a slow host
        // log must not hold up the other SDK threads.
        writeLine(severityOf(level, line), line);
        return;
    }

    // Most repeats name no failure to connect: they are dropped without asking anything more.
    if (!phrases.pollFailed && !phrases.connectingToStream) {
        return;
    }
    // The UI thread is never paused, and its repeats leave the back-off alone.
    if (OS::platformIsUIThread()) {
        return;
    }
    if (shouldThrottle(phrases)) {
        throttle();
    }
}

// A streaming connection that fails before the client is initialized is unlikely to recover on
// this network: poll once a day instead. Repeats switch again, which costs nothing.
void fallBackToPolling(int level, std::string_view line) {
    if (level != LD_LOG_ERROR) {
        return;
    }
    LDConfig* config = currentConfig();
    if (config == nullptr) {
        return;
    }
    LDClient* client = currentClient();
    if (client == nullptr) {
        return;
    }
    if (!contains(line, kStreamingRecoverable)) {
        return;
    }
    if (LDClientIsInitialized(client) != 0) {
        return;
    }
    LDConfigSetStreaming(config, 0);
    LDConfigSetPollingIntervalMillis(config, kPollingIntervalMillis);
    AppLogMgr::get().appLog(AppLogNotice, std::u16string(u"LaunchDarkly: Set to polling mode"));
}

void logLDCallback(int level, const char* text) {
    const std::string_view line =
        text != nullptr ? std::string_view(text, std::strlen(text)) : std::string_view();
    // Nothing may escape into the SDK's thread. A line that cannot be stored or composed is
    // dropped; the fallback still gets its chance.
    try {
        relayLine(level, line);
    } catch (...) {
    }
    try {
        fallBackToPolling(level, line);
    } catch (...) {
    }
}

}  // namespace

void installLogRelay() {
    LDConfigureGlobalLogger(LD_LOG_DEBUG, logLDCallback);
}

}  // namespace Qo
