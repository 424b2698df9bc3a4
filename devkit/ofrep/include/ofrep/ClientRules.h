#pragma once

// The rules an OFREP client follows beside the wire format: how it paces the re-fetches a burst of
// change notifications asks for, when a silent event stream counts as dead, how long a
// Retry-After holds it back, and how a service's error answer is shown in a log line. Plain values
// and functions of their inputs and the clock, so that they can be tried without a socket.

#include <chrono>
#include <cstddef>
#include <string>

namespace ofrep {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// A notification that comes while a re-fetch is on its way, or sooner than the current spacing
// (at least this) after the last one began, is part of a burst of changes. The re-fetches of a
// burst are spaced, the spacing doubling from the first to the longest while the burst lasts, so
// that a client asks for the data a few dozen times a second at most, however fast it changes. A
// change that comes on its own is fetched at once, so that one a few milliseconds after the last
// re-fetch answered still reaches its listener within a round trip or two.
constexpr Millis kFirstRefetchSpacing{4};
constexpr Millis kLongestRefetchSpacing{64};
// The longest a service's Retry-After holds a client back.
constexpr std::chrono::seconds kLongestDeferral{3600};
// A stream is taken for dead after this many heartbeat intervals of silence, once two heartbeats
// told how often they come; never sooner than kShortestSilence.
constexpr int kHeartbeatsMissed = 3;
constexpr std::chrono::seconds kShortestSilence{1};
// How much of a service's text reaches a log line.
constexpr std::size_t kLongestTextShown = 200;

// When the re-fetch that notifications ask for may start.
class RefetchPacer {
public:
    // The first notification since the last re-fetch began; `fetching`: that re-fetch has not
    // been answered yet (on a loaded machine a re-fetch can take longer than the first spacing,
    // and a burst must not look like changes that each came on their own).
    void notified(Clock::time_point now, bool fetching = false);
    bool due(Clock::time_point now) const { return now >= lastStart_ + spacing_; }
    void started(Clock::time_point now) { lastStart_ = now; }
    // How long the client may wait for its connection before a paced re-fetch is due, at `now`.
    Millis untilDue(Millis longest, Clock::time_point now = Clock::now()) const;

private:
    Clock::time_point lastStart_{};
    Millis spacing_{0};
};

// How long a stream may stay silent: derived from the heartbeats heard on it, which a service
// sends when it has nothing else to say, so that a peer gone without a word is noticed after a
// few missed heartbeats rather than after the configured limit.
class SilenceWatch {
public:
    explicit SilenceWatch(std::chrono::seconds configured) : limit_(configured) {}
    // The stream's reader has read `comments` comment lines so far, the last of them by `now`.
    void heard(std::size_t comments, Clock::time_point now);
    std::chrono::seconds limit() const;

private:
    const std::chrono::seconds limit_;
    std::size_t seen_ = 0;
    Clock::time_point lastHeartbeat_{};
    Clock::duration longestGap_{0};
};

// A Retry-After of seconds or an HTTP date, as a wait from now, at most kLongestDeferral; 0 when
// unreadable or past.
Millis retryAfterDelay(const std::string& text);

// A service's text, fit for a log line: printable ASCII only (anything else becomes '?'), at most
// kLongestTextShown characters and "..." after them.
std::string shownText(const std::string& text);

// " (CODE: details)" from an OFREP error answer's errorCode and errorDetails, " (CODE)" or
// " (details)" when it has only one, for the line that reports its status; empty when the body is
// no such answer.
std::string errorSummary(const std::string& body);

}  // namespace ofrep
