// The SDK's log lines on their way into the host log. What a line does follows from the rules in
// RelayRules.h; this is the shell that carries their verdicts out: the relay's lock and what it
// remembers, the questions to the host and the SDK, the host log, the pauses and the switch to
// polling. LogRelayThreadLine.h is the calling thread's part of it.
//
// This code runs on the SDK's own threads (and on the host's UI thread), so it must never throw,
// never pause the UI thread and never sleep while holding its lock.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <QoBaseCore10/AppLog.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Platform.h>
#include <ldclientapi/ldapi.h>
#include <qo/NoDestructor.h>
#include <qo/ThreadSafety.h>

#include "LDCSDKWrapperState.h"
#include "LogRelayText.h"
#include "LogRelayThreadLine.h"
#include "RelayRules.h"

namespace Qo {

namespace {

using relay::Answers;
using relay::LineText;
using relay::Memory;
using relay::Next;
using relay::Phrase;
using relay::Question;
using relay::Verdict;

// What a repeat's rules need of the remembered line, once found.
struct RepeatPhrases {
    bool known = false;
    bool pollFailed = false;
    bool connectingToStream = false;
};

// What the relay remembers between calls.
struct RelayState {
    qo::Mutex mutex;
    // The previous line, as the SDK gave it.
    relay::KeptLine lastLDLogMessage QO_GUARDED_BY(mutex);
    // The length of the next pause.
    std::int64_t ldBackoffSeconds QO_GUARDED_BY(mutex) = relay::kFirstBackoffSeconds;
    // The phrases of lastLDLogMessage that a repeat needs, found once they are first needed. Every
    // repeat equals the remembered line, so during an outage the searches are not made again on
    // each repeat.
    RepeatPhrases lastPhrases QO_GUARDED_BY(mutex);
    relay::Generations generations;
};

// Made when the library is loaded, before anything can install the relay, and at namespace scope,
// so that reaching it costs no check of a guard on every line.
qo::NoDestructor<RelayState> g_relayState;

// For a new line: whether the remembered line, of `generation`, holds the poll-failure phrase.
bool rememberedHoldsPollFailure(RelayState& relay, std::uint64_t generation)
    QO_REQUIRES(relay.mutex) {
    bool published = false;
    if (relay.generations.pollFailureAt(generation, published)) {
        return published;
    }
    if (relay.lastPhrases.known) {
        return relay.lastPhrases.pollFailed;
    }
    return relay::contains(relay.lastLDLogMessage.text(), Phrase::PollFailed);
}

// For a repeat.
const RepeatPhrases& rememberedPhrases(RelayState& relay) QO_REQUIRES(relay.mutex) {
    if (!relay.lastPhrases.known) {
        relay.lastPhrases = RepeatPhrases{
            true, relay::contains(relay.lastLDLogMessage.text(), Phrase::PollFailed),
            relay::contains(relay.lastLDLogMessage.text(), Phrase::ConnectingToStream)};
    }
    return relay.lastPhrases;
}

// The first verdict on a line, with the relay's memory changed as it says. Comparing, remembering
// and resetting the back-off form one critical section, so that threads bringing the same new
// line at once log it only once. `differsFrom`: a generation whose remembered line the thread
// knows the line differs from. `generation` is set to the generation the line became the
// remembered line at, to the current one for a repeat, or to zero.
Verdict firstVerdict(RelayState& relay, int level, LineText& line, std::uint64_t differsFrom,
                     Memory& memory, std::uint64_t& generation) {
    const qo::MutexLock lock(relay.mutex);
    generation = relay.generations.current.load(std::memory_order_relaxed);
    memory.repeated = generation != differsFrom && relay.lastLDLogMessage.text() == line.text();
    if (memory.repeated) {
        const RepeatPhrases& phrases = rememberedPhrases(relay);
        line.know(Phrase::PollFailed, phrases.pollFailed);
        line.know(Phrase::ConnectingToStream, phrases.connectingToStream);
    } else {
        memory.pollFailureRemembered = rememberedHoldsPollFailure(relay, generation);
    }
    Verdict verdict = relay::decide(level, line, memory, Answers());
    if (memory.repeated) {
        return verdict;
    }
    if (!verdict.remember) {
        generation = 0;
        return verdict;
    }
    try {
        relay.lastLDLogMessage.assign(line.text());
    } catch (...) {
        // No memory for the copy: the line is dropped, and the relay remembers what it did.
        verdict.log = false;
        generation = 0;
        return verdict;
    }
    relay.lastPhrases.known = false;
    relay.ldBackoffSeconds = relay::kFirstBackoffSeconds;
    generation = relay.generations.advance(generation);
    return verdict;
}

// The answer to a question of the rules. `client` and `config` keep the handle read last: the
// question after a client's is asked of that client, and the fallback switches that configuration.
bool answer(Question question, LDClient*& client, LDConfig*& config) {
    switch (question) {
        case Question::IsUIThread:
            return OS::platformIsUIThread();
        case Question::ThrottleHasClient:
        case Question::FallbackHasClient:
            client = currentClient();
            return client != nullptr;
        case Question::ThrottleClientInitialized:
        case Question::FallbackClientInitialized:
            return LDClientIsInitialized(client) != 0;
        case Question::FallbackHasConfig:
            config = currentConfig();
            return config != nullptr;
    }
    return false;
}

// Pauses the SDK thread that keeps failing, doubling the next pause. The lock is not held during
// the sleep: other threads keep logging, and a new line may reset the back-off meanwhile, in which
// case the doubling starts from the reset value.
void pause() {
    RelayState& relay = *g_relayState;
    std::int64_t seconds = 0;
    {
        const qo::MutexLock lock(relay.mutex);
        seconds = relay.ldBackoffSeconds;
    }
    MonotonicSleep::sleepSeconds(seconds);
    const qo::MutexLock lock(relay.mutex);
    relay.ldBackoffSeconds = relay::backoffAfterPause(relay.ldBackoffSeconds);
}

void fallBackToPolling(LDConfig* config) {
    LDConfigSetStreaming(config, 0);
    LDConfigSetPollingIntervalMillis(config, kPollingIntervalMillis);
    AppLogMgr::get().appLog(AppLogNotice, std::u16string(u"LaunchDarkly: Set to polling mode"));
}

// Carries out what the rules say after the first verdict on a line (whose log and memory were
// seen to already), answering what they ask, until they are done. It ends: the rules never ask a
// question twice, nor pause twice. Out of line, and given the line's text alone: most lines need
// none of it, and their path stays short; the phrases a line needs here are searched for again.
[[gnu::noinline]] void carryOut(int level, std::string_view text, Memory memory) {
    const LineText line(text);
    Answers answers;
    LDClient* client = nullptr;
    LDConfig* config = nullptr;
    for (Verdict verdict = relay::decide(level, line, memory, answers);;
         verdict = relay::decide(level, line, memory, answers)) {
        switch (verdict.next) {
            case Next::Done:
                return;
            case Next::FallBack:
                try {
                    fallBackToPolling(config);
                } catch (...) {
                }
                return;
            case Next::Pause:
                try {
                    pause();
                } catch (...) {
                }
                answers.pauseOver = true;
                break;
            case Next::Ask:
                try {
                    answers.answer(verdict.question, answer(verdict.question, client, config));
                } catch (...) {
                    // A question that cannot be answered gives up the step it was asked for.
                    if (!relay::askedForPause(verdict.question)) {
                        return;
                    }
                    answers.pauseOver = true;
                }
                break;
        }
    }
}

void logLDCallback(int level, const char* text) {
    // A null line is the empty one, with a pointer that memcpy and memcmp may be given.
    const std::string_view lineText =
        text != nullptr ? std::string_view(text, std::strlen(text)) : std::string_view("", 0);
    // The thread's slot, reached once: left to itself, the compiler computes its address anew,
    // with a call into the dynamic loader, after each call the relay makes. Hiding where the
    // pointer comes from keeps it in a register instead.
    relay::ThreadSlot* slot = &relay::threadSlot;
#if defined(__GNUC__)
    asm("" : "+r"(slot));
#endif
    RelayState& relay = *g_relayState;
    LineText line(lineText);
    Memory memory;
    std::uint64_t differsFrom = 0;
    if (relay::isPlainRepeat(*slot, lineText, relay.generations, differsFrom)) {
        memory.repeated = true;
        line.know(Phrase::PollFailed, false);
        line.know(Phrase::ConnectingToStream, false);
        const Verdict verdict = relay::decide(level, line, memory, Answers());
        if (verdict.next != Next::Done) {
            carryOut(level, lineText, memory);
        }
        return;
    }

    std::uint64_t generation = 0;
    const Verdict verdict = firstVerdict(relay, level, line, differsFrom, memory, generation);
    // Nothing may escape into the SDK's thread: a line that cannot be composed or written is
    // dropped, and the rest of the verdict still carried out.
    if (verdict.log) {
        if (generation != 0) {
            relay.generations.publishPollFailure(generation, line.holds(Phrase::PollFailed));
        }
        // Written outside the lock: the decision to write was made once above, and a slow host
        // log must not hold up the other SDK threads.
        try {
            relay::writeLine(*slot, verdict.logAs, lineText, generation);
        } catch (...) {
        }
    } else if (memory.repeated && !relay::repeatMayPause(line)) {
        relay::holdRepeat(*slot, lineText, generation);
    }
    if (verdict.next != Next::Done) {
        carryOut(level, lineText, memory);
    }
}

}  // namespace

void installLogRelay() {
    LDConfigureGlobalLogger(LD_LOG_DEBUG, logLDCallback);
}

}  // namespace Qo
