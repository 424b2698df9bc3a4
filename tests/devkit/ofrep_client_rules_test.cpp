// The OFREP client's own rules, without a socket or a clock of their own: the pacing of a burst's
// re-fetches, the silence a stream is allowed after its heartbeats, the Retry-After wait and how
// a service's error answer is shown.

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ofrep/ClientRules.h"

namespace {

using namespace std::chrono_literals;
using ofrep::Clock;
using ofrep::Millis;

// Notifications at these offsets from the first re-fetch's start, each answered by a re-fetch as
// soon as it is due: the spacing doubles while they come close together and falls back to none
// once a change comes on its own.
TEST(RefetchPacer, SpacesTheReFetchesOfABurstAndFetchesAnIsolatedChangeAtOnce) {
    const Clock::time_point t0 = Clock::now();
    ofrep::RefetchPacer pacer;
    pacer.started(t0);
    struct Step {
        Millis notifiedAt;
        Millis dueAfter;  // how long after the notification the re-fetch may start
    };
    const std::vector<Step> steps = {
        {1ms, 3ms},     // within 4 ms of the last start: spaced by 4 ms from it
        {5ms, 7ms},     // still a burst: 8 ms from the start at 4
        {13ms, 15ms},   // 16 ms
        {29ms, 31ms},   // 32 ms
        {61ms, 63ms},   // 64 ms
        {125ms, 63ms},  // the spacing stays at its longest while the burst lasts
        {1000ms, 0ms},  // long after: an isolated change, fetched at once
    };
    for (const Step& step : steps) {
        const Clock::time_point at = t0 + step.notifiedAt;
        pacer.notified(at);
        EXPECT_EQ(pacer.untilDue(1s, at), step.dueAfter) << step.notifiedAt.count();
        EXPECT_EQ(pacer.due(at + step.dueAfter), true) << step.notifiedAt.count();
        if (step.dueAfter > 0ms) {
            EXPECT_FALSE(pacer.due(at + step.dueAfter - 1ms)) << step.notifiedAt.count();
        }
        pacer.started(at + step.dueAfter);
    }
    // The wait is never longer than the caller's longest.
    pacer.notified(t0 + 1001ms);
    EXPECT_EQ(pacer.untilDue(1ms, t0 + 1001ms), 1ms);
}

// Changes that keep coming for a second while each re-fetch takes a while, as on a loaded machine:
// the client starts one re-fetch at a time, once the pacer lets it, for the notifications that came
// since the last one began. A change that comes while a re-fetch is on its way belongs to a burst
// however long that re-fetch has taken; changes that come on their own are each fetched at once.
TEST(RefetchPacer, ChangesThatComeWhileAReFetchIsOnItsWayArePaced) {
    struct Row {
        Millis interval;  // between changes
        Millis fetch;     // how long each re-fetch takes
        bool paced;
    };
    const Row rows[] = {
        {6ms, 10ms, true},   // each comes after the first spacing, but during a re-fetch
        {5ms, 30ms, true},   //
        {20ms, 2ms, false},  // each on its own: fetched the moment it comes
    };
    // A paced second starts at most once a longest spacing, after one start for each doubling.
    const std::size_t pacedMost = 1000ms / ofrep::kLongestRefetchSpacing + 5 + 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.interval.count()) + " ms apart, re-fetches of " +
                     std::to_string(row.fetch.count()) + " ms");
        const Clock::time_point t0 = Clock::now();
        ofrep::RefetchPacer pacer;
        pacer.started(t0);
        Clock::time_point answered = t0 + row.fetch;
        std::size_t starts = 1;
        bool waiting = false;
        const Millis end = 1000ms + ofrep::kLongestRefetchSpacing + row.fetch;
        for (Millis at = 1ms; at <= end; ++at) {
            const Clock::time_point now = t0 + at;
            if (at <= 1000ms && at % row.interval == 0ms) {
                if (!waiting)
                    pacer.notified(now, now < answered);
                waiting = true;
            }
            if (waiting && now >= answered && pacer.due(now)) {
                if (!row.paced) {
                    EXPECT_EQ(at % row.interval, 0ms) << "started " << at.count() << " ms";
                }
                pacer.started(now);
                answered = now + row.fetch;
                waiting = false;
                ++starts;
            }
        }
        EXPECT_FALSE(waiting) << "the last change was never fetched";
        if (row.paced) {
            EXPECT_LE(starts, pacedMost);
        } else {
            EXPECT_EQ(starts, 1 + 1000ms / row.interval);
        }
    }
}

struct SilenceRow {
    const char* name;
    std::vector<Millis> heartbeats;  // when each comment line arrived
    std::chrono::seconds configured;
    std::chrono::seconds limit;
};

void PrintTo(const SilenceRow& row, std::ostream* out) {
    *out << row.name;
}

class SilenceWatch : public ::testing::TestWithParam<SilenceRow> {};

TEST_P(SilenceWatch, DerivesTheLimitFromTheLongestIntervalBetweenHeartbeats) {
    const SilenceRow& row = GetParam();
    const Clock::time_point t0 = Clock::now();
    ofrep::SilenceWatch watch(row.configured);
    std::size_t comments = 0;
    for (Millis at : row.heartbeats)
        watch.heard(++comments, t0 + at);
    EXPECT_EQ(watch.limit(), row.limit);
}

const SilenceRow kSilenceRows[] = {
    {"NoHeartbeatYet", {}, 300s, 300s},
    {"OneHeartbeatSaysNothingOfTheirPace", {0ms}, 300s, 300s},
    {"EveryFiveSeconds", {0ms, 5000ms, 10000ms}, 300s, 15s},
    {"TheLongestIntervalCounts", {0ms, 1000ms, 8000ms, 9000ms}, 300s, 21s},
    {"RoundedUpToWholeSeconds", {0ms, 1100ms}, 300s, 4s},
    {"NeverBelowOneSecond", {0ms, 10ms, 20ms}, 300s, 1s},
    {"NeverAboveTheConfiguredLimit", {0ms, 60000ms}, 60s, 60s},
};
INSTANTIATE_TEST_SUITE_P(Rows, SilenceWatch, ::testing::ValuesIn(kSilenceRows),
                         [](const ::testing::TestParamInfo<SilenceRow>& row) {
                             return row.param.name;
                         });

std::string httpDate(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

TEST(RetryAfterDelay, ReadsSecondsAndDatesUpToAnHour) {
    EXPECT_EQ(ofrep::retryAfterDelay(""), 0ms);
    EXPECT_EQ(ofrep::retryAfterDelay("0"), 0ms);
    EXPECT_EQ(ofrep::retryAfterDelay("120"), 120s);
    EXPECT_EQ(ofrep::retryAfterDelay("3600"), 3600s);
    EXPECT_EQ(ofrep::retryAfterDelay("3601"), 3600s);
    EXPECT_EQ(ofrep::retryAfterDelay("99999999999999999999"), 3600s);
    EXPECT_EQ(ofrep::retryAfterDelay("soon"), 0ms);
    EXPECT_EQ(ofrep::retryAfterDelay("-5"), 0ms);
    EXPECT_EQ(ofrep::retryAfterDelay(httpDate(std::time(nullptr) - 60)), 0ms);
    EXPECT_EQ(ofrep::retryAfterDelay(httpDate(std::time(nullptr) + 7200)), 3600s);
    const Millis inAMinute = ofrep::retryAfterDelay(httpDate(std::time(nullptr) + 60));
    EXPECT_GE(inAMinute, 58s);
    EXPECT_LE(inAMinute, 60s);
}

struct ErrorRow {
    const char* name;
    std::string body;
    std::string summary;
};

void PrintTo(const ErrorRow& row, std::ostream* out) {
    *out << row.name;
}

class ErrorSummary : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(ErrorSummary, ShowsTheServicesCodeAndDetailsSafely) {
    EXPECT_EQ(ofrep::errorSummary(GetParam().body), GetParam().summary);
}

const ErrorRow kErrorRows[] = {
    {"Both", R"({"errorCode": "INVALID_CONTEXT", "errorDetails": "no key"})",
     " (INVALID_CONTEXT: no key)"},
    {"CodeOnly", R"({"errorCode": "PARSE_ERROR"})", " (PARSE_ERROR)"},
    {"DetailsOnly", R"({"errorDetails": "try later"})", " (try later)"},
    {"Neither", R"({"key": "flag"})", ""},
    {"NotStrings", R"({"errorCode": 7, "errorDetails": ["x"]})", ""},
    {"NotAnObject", R"(["errorCode"])", ""},
    {"NotJson", "Service Unavailable", ""},
    {"Empty", "", ""},
    {"ControlCharacters", R"({"errorCode": "A\r\nB", "errorDetails": "tab\there\u0000"})",
     " (A??B: tab?here?)"},
    {"NotAscii", "{\"errorDetails\": \"caf\xc3\xa9\"}", " (caf?\?)"},
    {"Long", R"({"errorDetails": ")" + std::string(250, 'x') + "\"}",
     " (" + std::string(200, 'x') + "...)"},
};
INSTANTIATE_TEST_SUITE_P(Rows, ErrorSummary, ::testing::ValuesIn(kErrorRows),
                         [](const ::testing::TestParamInfo<ErrorRow>& row) {
                             return row.param.name;
                         });

}  // namespace
