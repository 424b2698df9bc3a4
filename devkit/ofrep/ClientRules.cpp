// The client's pacing, silence and error-display rules.

#include "ofrep/ClientRules.h"

#include <algorithm>
#include <ctime>

#include <curl/curl.h>

#include "flagdata/Evaluator.h"

namespace ofrep {

// A notice that comes during a fetch, or too soon after the last start, doubles the spacing: from
// zero it becomes kFirstRefetchSpacing, then twice that, up to the longest. A notice after a quiet
// spell resets it to zero, so that refetch is due at once.
void RefetchPacer::notified(Clock::time_point now, bool fetching) {
    if (fetching || now - lastStart_ < std::max(spacing_, kFirstRefetchSpacing))
        spacing_ = std::min(std::max(2 * spacing_, kFirstRefetchSpacing), kLongestRefetchSpacing);
    else
        spacing_ = Millis(0);
}

Millis RefetchPacer::untilDue(Millis longest, Clock::time_point now) const {
    auto left = lastStart_ + spacing_ - now;
    if (left <= Clock::duration::zero())
        return Millis(0);
    // Rounded up: waking early would only make the client wait again.
    return std::min(longest, std::chrono::ceil<Millis>(left));
}

void SilenceWatch::heard(std::size_t comments, Clock::time_point now) {
    // `comments` is a running total, and seen_ catches up with it. The first heartbeat has no
    // predecessor and so only sets the time; several arriving in one call add gaps of zero, which
    // leave longestGap_ alone.
    for (; seen_ < comments; ++seen_) {
        if (seen_ > 0)
            longestGap_ = std::max(longestGap_, now - lastHeartbeat_);
        lastHeartbeat_ = now;
    }
}

std::chrono::seconds SilenceWatch::limit() const {
    // Until two heartbeats have shown a gap, there is nothing to derive a limit from.
    if (longestGap_ == Clock::duration::zero())
        return limit_;
    auto derived = std::chrono::ceil<std::chrono::seconds>(kHeartbeatsMissed * longestGap_);
    // limit_ is applied last, so it caps even kShortestSilence.
    return std::min(limit_, std::max(kShortestSilence, derived));
}

Millis retryAfterDelay(const std::string& text) {
    if (text.empty())
        return Millis(0);
    std::chrono::seconds wait{0};
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // Testing the length first keeps std::stol from throwing on a number too large for it.
        wait = std::chrono::seconds(text.size() > 6 ? kLongestDeferral.count() : std::stol(text));
    } else {
        // curl_getdate gives -1 for text it cannot read, which, like a date already past, leaves
        // the wait at zero.
        std::time_t when = curl_getdate(text.c_str(), nullptr);
        std::time_t now = std::time(nullptr);
        if (when > now)
            wait = std::chrono::seconds(when - now);
    }
    return std::min<Millis>(wait, kLongestDeferral);
}

std::string shownText(const std::string& text) {
    std::string shown;
    for (unsigned char c : text.substr(0, kLongestTextShown))
        shown += c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
    if (text.size() > kLongestTextShown)
        shown += "...";
    return shown;
}

// The result starts with a space so that it can follow other text, and is empty when the body
// offers nothing to show. Both members give " (CODE: details)".
std::string errorSummary(const std::string& body) {
    flagdata::json document = flagdata::parseJson(body);
    if (!document.is_object())
        return "";
    auto text = [&](const char* name) {
        auto member = document.find(name);
        return member != document.end() && member->is_string() ? member->get<std::string>()
                                                               : std::string();
    };
    const std::string code = text("errorCode");
    const std::string details = text("errorDetails");
    if (code.empty() && details.empty())
        return "";
    // One of the two is empty here, so joining them yields the other.
    if (code.empty() || details.empty())
        return " (" + shownText(code + details) + ")";
    return " (" + shownText(code) + ": " + shownText(details) + ")";
}

}  // namespace ofrep
