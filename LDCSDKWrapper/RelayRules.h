#pragma once

// The SDK log relay's rules: what one log line does, decided from the line, from what the relay
// remembers of the lines before it and from what the host and the SDK answer. Nothing here has an
// effect or reads shared state; LogRelay.cpp takes the locks, asks the questions, writes the host
// log, sleeps and switches the configuration, each when a verdict says so.
//
// A line is decided a step at a time. Some answers may only be had once an earlier one is known
// (the client is asked whether it is initialized only when there is a client) or once an earlier
// effect is over (the handles are read for the fallback after the pause, which may last an hour,
// during which the client may be closed). So decide() gives what it knows so far and the next
// thing to do, and is called again with the answers and progress made, until it says Done. It
// asks nothing the line does not need: the UI thread only for a repeat that may pause, the handles
// only as far as the tests before them passed.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <QoBaseCore10/AppLog.h>
#include <ldclientapi/ldapi.h>

#include "LogRelayPhrases.h"

// The relay's shell calls decide() where it knows part of the answer already (a repeat it told
// apart without its lock, a first verdict with no answers yet): inlined there, the tests that
// cannot fail there cost nothing.
#if defined(__GNUC__)
#define QO_RELAY_INLINE [[gnu::always_inline]] inline
#else
#define QO_RELAY_INLINE inline
#endif

namespace Qo::relay {

// A line and the phrases found in it so far. Each phrase is searched for once, when the rules
// first need it, so deciding a line again costs no search; the relay may also tell it beforehand
// what it already knows of a line it has seen. Either way holds() answers as a search would.
class LineText {
public:
    explicit LineText(std::string_view text) : m_text(text) {}

    std::string_view text() const { return m_text; }

    bool holds(Phrase phrase) const {
        const unsigned bit = 1u << static_cast<unsigned>(phrase);
        if ((m_searched & bit) == 0) {
            m_searched |= bit;
            m_found |= contains(m_text, phrase) ? bit : 0u;
        }
        return (m_found & bit) != 0;
    }

    void know(Phrase phrase, bool found) {
        const unsigned bit = 1u << static_cast<unsigned>(phrase);
        m_searched |= bit;
        m_found = found ? m_found | bit : m_found & ~bit;
    }

private:
    std::string_view m_text;
    mutable unsigned char m_searched = 0;
    mutable unsigned char m_found = 0;
};

// What the rules need of lastLDLogMessage for this line, as the relay saw it under its lock.
struct Memory {
    bool repeated = false;               // the line equals it, by length and bytes
    bool pollFailureRemembered = false;  // it holds PollFailed; only needed for a new line
};

// The back-off: the length of the next pause, which doubles after each pause up to an hour. One
// pause an hour at most: a client that cannot connect still tries now and then.
inline constexpr std::int64_t kFirstBackoffSeconds = 1;
inline constexpr std::int64_t kMaxBackoffSeconds = 3600;

// The back-off after a pause, from its value once the pause is over (another thread may have reset
// it meanwhile).
constexpr std::int64_t backoffAfterPause(std::int64_t backoff) {
    return std::min(backoff * 2, kMaxBackoffSeconds);
}

// Whether a repeat of this line may pause its thread. A repeat of any other line does nothing
// before the fallback, and needs no answer from anyone.
inline bool repeatMayPause(const LineText& line) {
    return line.holds(Phrase::PollFailed) || line.holds(Phrase::ConnectingToStream);
}

// The host log type of a line the relay writes.
inline AppLogInforTypes severityOf(int level, const LineText& line) {
    if (level <= LD_LOG_ERROR) {
        return AppLogError;
    }
    if (level == LD_LOG_WARNING) {
        return AppLogWarning;
    }
    // The SDK reports failed HTTP exchanges at debug level; they matter more than its chatter.
    if (level == LD_LOG_DEBUG && line.holds(Phrase::CurlResponseCode)) {
        return AppLogWarning;
    }
    return AppLogDetail;
}

// What the rules may ask. Each handle is read anew for the step that needs it.
enum class Question : unsigned char {
    IsUIThread,                 // OS::platformIsUIThread
    ThrottleHasClient,          // the client handle is non-empty, read for the pause
    ThrottleClientInitialized,  // LDClientIsInitialized of the client read just before
    FallbackHasConfig,          // the configuration handle is non-empty, read for the fallback
    FallbackHasClient,          // the client handle is non-empty, read again for the fallback
    FallbackClientInitialized,  // LDClientIsInitialized of the client read just before
};

// Whether the question is one of the pause step's. One that cannot be answered gives up the pause;
// one of the fallback's that cannot be answered gives up the fallback.
constexpr bool askedForPause(Question question) {
    return question == Question::IsUIThread || question == Question::ThrottleHasClient ||
           question == Question::ThrottleClientInitialized;
}

// The answers so far, and whether the pause step is over.
class Answers {
public:
    bool known(Question question) const { return (m_known & bitOf(question)) != 0; }
    bool yes(Question question) const { return (m_yes & bitOf(question)) != 0; }
    void answer(Question question, bool yes) {
        m_known |= bitOf(question);
        m_yes = yes ? m_yes | bitOf(question) : m_yes & ~bitOf(question);
    }

    // Set once the pause is over, or given up (a question for it or the pause itself failed).
    bool pauseOver = false;

private:
    static unsigned bitOf(Question question) { return 1u << static_cast<unsigned>(question); }
    unsigned m_known = 0;
    unsigned m_yes = 0;
};

enum class Next : unsigned char {
    Done,      // nothing more for this line
    Ask,       // ask `question`, then decide again
    Pause,     // sleep for the back-off as it is then, double it (backoffAfterPause); decide again
    FallBack,  // switch streaming off, poll once a day, write the notice; then nothing more
};

struct Verdict {
    // A new line is written to the host log, prefixed, at `logAs`.
    bool log = false;
    AppLogInforTypes logAs = AppLogDetail;
    // Unless the keep rule holds, a new line becomes lastLDLogMessage and the back-off starts over
    // at kFirstBackoffSeconds, under the same lock as the comparison that found it new.
    bool remember = false;
    Next next = Next::Done;
    Question question = Question::IsUIThread;  // for Next::Ask
};

// The verdict on a line of `level` so far. `log` and `remember` come with the first verdict,
// which needs no answer, and stay the same in every later one.
QO_RELAY_INLINE Verdict decide(int level, const LineText& line, const Memory& memory,
                               const Answers& answers) {
    Verdict verdict;
    const auto ask = [&verdict](Question question) {
        verdict.next = Next::Ask;
        verdict.question = question;
        return verdict;
    };

    if (!memory.repeated) {
        // An error code between two failed polls belongs to the same outage: the poll failure
        // stays the previous line, so that the next one still counts as a repeat, and the
        // back-off runs on.
        const bool keep = memory.pollFailureRemembered && line.holds(Phrase::ReturnedErrorCode);
        verdict.log = true;
        verdict.logAs = severityOf(level, line);
        verdict.remember = !keep;
    } else if (!answers.pauseOver && repeatMayPause(line)) {
        // A repeat that means the client keeps failing to connect slows the SDK thread down. The
        // UI thread is never paused, and its repeats leave the back-off alone.
        if (!answers.known(Question::IsUIThread)) {
            return ask(Question::IsUIThread);
        }
        if (!answers.yes(Question::IsUIThread)) {
            bool pause = false;
            if (line.holds(Phrase::PollFailed)) {
                // Once initialized, a failed poll is an ordinary hiccup: leave the SDK to its own
                // pace. Without a client there is nothing to ask.
                if (!answers.known(Question::ThrottleHasClient)) {
                    return ask(Question::ThrottleHasClient);
                }
                if (answers.yes(Question::ThrottleHasClient)) {
                    if (!answers.known(Question::ThrottleClientInitialized)) {
                        return ask(Question::ThrottleClientInitialized);
                    }
                    pause = !answers.yes(Question::ThrottleClientInitialized);
                }
            }
            if (pause || line.holds(Phrase::ConnectingToStream)) {
                verdict.next = Next::Pause;
                return verdict;
            }
        }
    }

    // A streaming connection that fails before the client is initialized is unlikely to recover
    // on this network: poll instead. Every such line switches, repeats too, which costs nothing.
    // Tested in this order, each handle read only once the tests before it passed.
    if (level != LD_LOG_ERROR) {
        return verdict;
    }
    if (!answers.known(Question::FallbackHasConfig)) {
        return ask(Question::FallbackHasConfig);
    }
    if (!answers.yes(Question::FallbackHasConfig)) {
        return verdict;
    }
    if (!answers.known(Question::FallbackHasClient)) {
        return ask(Question::FallbackHasClient);
    }
    if (!answers.yes(Question::FallbackHasClient) || !line.holds(Phrase::StreamingRecoverable)) {
        return verdict;
    }
    if (!answers.known(Question::FallbackClientInitialized)) {
        return ask(Question::FallbackClientInitialized);
    }
    if (!answers.yes(Question::FallbackClientInitialized)) {
        verdict.next = Next::FallBack;
    }
    return verdict;
}

}  // namespace Qo::relay
