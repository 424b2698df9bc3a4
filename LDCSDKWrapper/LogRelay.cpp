// The SDK's log lines on their way into the host log: severities, repeats, the back-off that slows
// down a client failing to reach the service, and the switch to polling when streaming cannot be
// established while the client starts.
//
// This code runs on the SDK's own threads (and on the host's UI thread), so it must never throw,
// never pause the UI thread and never sleep while holding its lock.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// A line, the remembered one or the thread's composed one, that once needed more than this gives
// the memory back rather than keep it for the life of the process (or of the thread).
constexpr std::size_t kKeptCapacity = 64 * 1024;

// The phrases are looked for in every new line, and a linear find restarts at each occurrence of
// a phrase's first letter: a skip table made once lets the search step over most of the line.
// Trivially destructible, so that a line relayed while the process exits still finds them whole.
using PhraseSearch = std::boyer_moore_horspool_searcher<std::string_view::const_iterator>;
static_assert(std::is_trivially_destructible_v<PhraseSearch>);
const PhraseSearch kCurlResponseCodeSearch(kCurlResponseCode.begin(), kCurlResponseCode.end());
const PhraseSearch kReturnedErrorCodeSearch(kReturnedErrorCode.begin(), kReturnedErrorCode.end());
const PhraseSearch kPollFailedSearch(kPollFailed.begin(), kPollFailed.end());
const PhraseSearch kConnectingToStreamSearch(kConnectingToStream.begin(),
                                             kConnectingToStream.end());
const PhraseSearch kStreamingRecoverableSearch(kStreamingRecoverable.begin(),
                                               kStreamingRecoverable.end());

bool contains(std::string_view text, const PhraseSearch& phrase) {
    return std::search(text.begin(), text.end(), phrase) != text.end();
}

// What a line holds of the phrases a repeat acts on.
struct LinePhrases {
    bool pollFailed = false;
    bool connectingToStream = false;
};

LinePhrases phrasesOf(std::string_view line) {
    LinePhrases phrases;
    phrases.pollFailed = contains(line, kPollFailedSearch);
    phrases.connectingToStream = contains(line, kConnectingToStreamSearch);
    return phrases;
}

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
    // Moves on, under the lock, each time lastLDLogMessage takes another line, and never comes
    // back: a thread that saw the remembered line of a generation knows that line is still the
    // remembered one while the generation stays. Read without the lock for that reason alone.
    std::atomic<std::uint64_t> generation{1};
    // Whether the remembered line of a generation holds the poll-failure phrase, as the generation
    // shifted up by one with the answer in the low bit. The thread that stored the line finds it
    // out once it has let go of the lock, so that the next new line need not search under the
    // lock; a value of another generation is stale, and the search is then made under the lock.
    std::atomic<std::uint64_t> pollFailedOfGeneration{0};
};

// Made when the library is loaded, before anything can install the relay; a plain pointer, so
// that reaching the state costs one load and no check of a guard on every line.
RelayState* const g_relayState = new RelayState;

RelayState& relayState() {
    return *g_relayState;
}

// For a new line: whether the remembered line, of `generation`, holds the poll-failure phrase.
bool rememberedHasPollFailed(RelayState& relay, std::uint64_t generation) QO_REQUIRES(relay.mutex) {
    if (relay.lastPhrases) {
        return relay.lastPhrases->pollFailed;
    }
    const std::uint64_t known = relay.pollFailedOfGeneration.load(std::memory_order_relaxed);
    if (known >> 1 == generation) {
        return (known & 1) != 0;
    }
    return contains(relay.lastLDLogMessage, kPollFailedSearch);
}

// For a repeat.
const LinePhrases& rememberedPhrases(RelayState& relay) QO_REQUIRES(relay.mutex) {
    if (!relay.lastPhrases) {
        relay.lastPhrases = phrasesOf(relay.lastLDLogMessage);
    }
    return *relay.lastPhrases;
}

// The case of copyInto below that allocates: `text` must grow, or would keep more than the kept
// size beyond what it holds.
void copyIntoAnew(std::string& text, std::size_t offset, std::string_view line) {
    const std::size_t size = offset + line.size();
    if (size <= kKeptCapacity && size > text.capacity()) {
        // Grows as strings do, which stays within the kept size of slack.
        text.resize(size);
        std::memcpy(text.data() + offset, line.data(), line.size());
        return;
    }
    std::string fresh;
    fresh.reserve(size);
    fresh.append(text, 0, offset).append(line);
    text.swap(fresh);
}

// Makes `text` hold its first `offset` bytes followed by `line`, in the memory it has: a plain copy
// where assign would also deal with a source inside the string, which a line from the SDK never
// is. A text that must grow past the kept size, or would keep more than that beyond what it
// holds, is made anew at the size it needs. On failure `text` is left as it was.
inline void copyInto(std::string& text, std::size_t offset, std::string_view line) {
    const std::size_t size = offset + line.size();
    if (size > text.capacity() || text.capacity() - size > kKeptCapacity) {
        copyIntoAnew(text, offset, line);
        return;
    }
    text.resize(size);
    std::memcpy(text.data() + offset, line.data(), line.size());
}

AppLogInforTypes severityOf(int level, std::string_view line) {
    if (level <= LD_LOG_ERROR) {
        return AppLogError;
    }
    if (level == LD_LOG_WARNING) {
        return AppLogWarning;
    }
    // The SDK reports failed HTTP exchanges at debug level; they matter more than its chatter.
    if (level == LD_LOG_DEBUG && contains(line, kCurlResponseCodeSearch)) {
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

// ---- the calling thread's own line --------------------------------------------------------------

// The prefixed line is composed in a buffer of the calling thread's, so that relaying a new line
// allocates nothing once the thread has logged before, and the host log is written without the
// relay's lock held. The buffer keeps the prefix between lines, and, while its line is the
// remembered one, it also lets the thread tell that line's repeats apart without the lock.
//
// Every call reaches its thread's slot through one thread-local access, to a plain value that
// needs no guard. In a library that hosts may load with dlopen, that access is a call into the
// dynamic loader (about 2 ns). Initial-exec TLS would make it a plain load, but it takes the
// host's static TLS, and a dlopen that finds none left fails. TLS descriptors would make it almost
// as cheap, but the slow path of some loaders has not kept every register, and clang 14 takes no
// option for them. Without thread-local storage the line would be composed in a buffer of the
// relay's and the host log written under the relay's lock: a host log that logs through the SDK
// from inside the call, or waits for a thread that does, would then deadlock.
enum class BufferState : unsigned char { Unused, Idle, Busy, Gone };

struct ThreadSlot {
    std::string* text;  // the thread's buffer; null until its first line and once it is gone
    // Non-zero: the line after text's prefix is lastLDLogMessage of this generation. The buffer
    // is rewritten only while this is zero.
    std::uint64_t generation;
    // Whether that line names no phrase a repeat acts on, so that its repeat is only dropped.
    bool plain;
    // Busy while the host log reads the buffer, or a line is composed into it: a line logged from
    // inside the host log call is composed elsewhere. Gone once the buffer was destroyed (the
    // main thread during the host's exit), which is never undone.
    BufferState state;
};
static_assert(std::is_trivially_destructible_v<ThreadSlot>);
thread_local ThreadSlot threadSlot{nullptr, 0, false, BufferState::Unused};

// Owns the buffer, and is reached only at a thread's first line, to register its destruction.
struct ComposeBuffer {
    ~ComposeBuffer() {
        ThreadSlot& slot = threadSlot;
        slot.text = nullptr;
        slot.generation = 0;
        slot.state = BufferState::Gone;
    }
    std::string text;
};
thread_local ComposeBuffer composeBuffer;

// The thread's buffer, or null when it has none to lend: gone, or busy in an outer call.
std::string* idleBuffer(ThreadSlot& slot) {
    if (slot.state == BufferState::Idle) {
        return slot.text;
    }
    if (slot.state == BufferState::Unused) {
        slot.text = &composeBuffer.text;
        slot.state = BufferState::Idle;
        return slot.text;
    }
    return nullptr;
}

bool holdsLine(const std::string& text, std::string_view line) {
    return text.size() == kLinePrefix.size() + line.size() &&
           std::memcmp(text.data() + kLinePrefix.size(), line.data(), line.size()) == 0;
}

// Puts the prefix and `line` into the thread's idle buffer, forgetting what it held.
void compose(ThreadSlot& slot, std::string& text, std::string_view line) {
    slot.generation = 0;
    if (text.size() < kLinePrefix.size()) {
        // First use, or the memory was given back.
        text.assign(kLinePrefix.data(), kLinePrefix.size());
    }
    copyInto(text, kLinePrefix.size(), line);
}

void releaseIfHuge(ThreadSlot& slot, std::string& text) {
    if (text.capacity() > kKeptCapacity) {
        slot.generation = 0;
        std::string().swap(text);
    }
}

// Writes the prefixed line; `remembered` is the generation the line became the remembered line
// at, or zero.
void writeLine(ThreadSlot& slot, AppLogInforTypes type, std::string_view line,
               std::uint64_t remembered) {
    if (std::string* buffer = idleBuffer(slot)) {
        std::string& text = *buffer;
        slot.state = BufferState::Busy;
        try {
            compose(slot, text, line);
            AppLogMgr::get().appLog(type, text);
        } catch (...) {
            slot.state = BufferState::Idle;
            throw;
        }
        slot.state = BufferState::Idle;
        slot.generation = remembered;
        slot.plain = false;  // not known until a repeat comes
        releaseIfHuge(slot, text);
        return;
    }
    std::string text;
    text.reserve(kLinePrefix.size() + line.size());
    text.append(kLinePrefix).append(line);
    AppLogMgr::get().appLog(type, text);
}

// After a plain repeat that took the lock: the thread keeps the remembered line of `generation` in
// its buffer, so that its next repeats of it are dropped without the lock. Only a shortcut: when
// the buffer is not free or cannot take the line, the next repeat takes the lock again.
void holdRepeat(ThreadSlot& slot, std::string_view line, std::uint64_t generation) noexcept {
    if (kLinePrefix.size() + line.size() > kKeptCapacity) {
        return;
    }
    std::string* buffer = idleBuffer(slot);
    if (buffer == nullptr) {
        return;
    }
    if (!holdsLine(*buffer, line)) {
        try {
            compose(slot, *buffer, line);
        } catch (...) {
            return;
        }
    }
    slot.generation = generation;
    slot.plain = true;
}

// ---- the relay ----------------------------------------------------------------------------------

// Relays one line and throttles a failing client.
void relayLine(ThreadSlot& slot, int level, std::string_view line) {
    RelayState& relay = relayState();
    // The thread's buffer may already tell the line apart from the remembered one. A repeat of a
    // plain line is then dropped with no lock at all: while the generation stays, the remembered
    // line is the one in the buffer. A line that differs is new if the generation still stays
    // once the lock is held, and is not compared again.
    std::uint64_t differsFrom = 0;
    if (slot.generation != 0) {
        if (!holdsLine(*slot.text, line)) {
            differsFrom = slot.generation;
        } else if (slot.plain &&
                   slot.generation == relay.generation.load(std::memory_order_acquire)) {
            return;
        }
    }

    bool isNew = false;
    std::uint64_t generation = 0;
    LinePhrases phrases;
    {
        // Classifying, remembering and resetting form one step, so that threads bringing the same
        // new line at once log it only once.
        const qo::MutexLock lock(relay.mutex);
        generation = relay.generation.load(std::memory_order_relaxed);
        isNew = generation == differsFrom || relay.lastLDLogMessage != line;
        if (isNew) {
            // An error code between two failed polls belongs to the same outage: keep the poll
            // failure as the previous line, so that the next one still counts as a repeat.
            const bool rememberedPollFailed = rememberedHasPollFailed(relay, generation);
            const bool keep = rememberedPollFailed && contains(line, kReturnedErrorCodeSearch);
            if (keep) {
                generation = 0;
            } else {
                copyInto(relay.lastLDLogMessage, 0, line);
                relay.lastPhrases.reset();
                relay.ldBackoffSeconds = 1;
                relay.generation.store(++generation, std::memory_order_release);
            }
        } else {
            phrases = rememberedPhrases(relay);
        }
    }

    if (isNew) {
        if (generation != 0) {
            relay.pollFailedOfGeneration.store(
                generation << 1 | (contains(line, kPollFailedSearch) ? 1 : 0),
                std::memory_order_relaxed);
        }
        // Written outside the lock: the decision to write was made once above, and a slow host
        // log must not hold up the other SDK threads.
        writeLine(slot, severityOf(level, line), line, generation);
        return;
    }

    // Most repeats name no failure to connect: they are dropped without asking anything more.
    if (!phrases.pollFailed && !phrases.connectingToStream) {
        holdRepeat(slot, line, generation);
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
    if (!contains(line, kStreamingRecoverableSearch)) {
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
    // A null line is the empty one, with a pointer that memcpy and memcmp may be given.
    const std::string_view line =
        text != nullptr ? std::string_view(text, std::strlen(text)) : std::string_view("", 0);
    // Nothing may escape into the SDK's thread. A line that cannot be stored or composed is
    // dropped; the fallback still gets its chance.
    // The thread's slot, reached once: left to itself, the compiler computes its address anew,
    // with a call into the dynamic loader, after each call the relay makes. Hiding where the
    // pointer comes from keeps it in a register instead.
    ThreadSlot* slot = &threadSlot;
#if defined(__GNUC__)
    asm("" : "+r"(slot));
#endif
    try {
        relayLine(*slot, level, line);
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
