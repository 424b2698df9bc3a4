// The SDK log relay's rules on their own: for a line, what the relay remembers and what the host
// and the SDK answer, what is written, remembered, asked, paused for and switched, in order. The
// rules are driven here the way the relay's shell drives them, and every step is written down, so
// that a question asked too early, twice or without need shows in the trace.

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RelayRules.h"

namespace {

using Qo::relay::Answers;
using Qo::relay::LineText;
using Qo::relay::Memory;
using Qo::relay::Next;
using Qo::relay::Question;
using Qo::relay::Verdict;
using ::testing::ElementsAreArray;

enum class Client { None, NotInitialized, Initialized };

// What the host and the SDK answer. `closedDuringPause`: the host closes the client while the
// thread sleeps, which empties both handles.
struct World {
    bool uiThread = false;
    bool config = true;
    Client client = Client::NotInitialized;
    bool closedDuringPause = false;
};

World onUIThread(World world) {
    world.uiThread = true;
    return world;
}
World withClient(Client client) {
    World world;
    world.client = client;
    return world;
}
World closingDuringThePause() {
    World world;
    world.closedDuringPause = true;
    return world;
}
World withoutConfig() {
    World world;
    world.config = false;
    world.client = Client::None;
    return world;
}

const char* typeName(Qo::AppLogInforTypes type) {
    switch (type) {
        case Qo::AppLogError:
            return "error";
        case Qo::AppLogWarning:
            return "warning";
        case Qo::AppLogNotice:
            return "notice";
        case Qo::AppLogDetail:
            return "detail";
    }
    return "?";
}

const char* questionName(Question question) {
    switch (question) {
        case Question::IsUIThread:
            return "ui thread";
        case Question::ThrottleHasClient:
            return "client, to pause";
        case Question::ThrottleClientInitialized:
            return "initialized, to pause";
        case Question::FallbackHasConfig:
            return "configuration, to fall back";
        case Question::FallbackHasClient:
            return "client, to fall back";
        case Question::FallbackClientInitialized:
            return "initialized, to fall back";
    }
    return "?";
}

bool answerOf(Question question, const World& world) {
    switch (question) {
        case Question::IsUIThread:
            return world.uiThread;
        case Question::ThrottleHasClient:
        case Question::FallbackHasClient:
            return world.client != Client::None;
        case Question::ThrottleClientInitialized:
        case Question::FallbackClientInitialized:
            // Asked of no client, the question itself is the fault.
            EXPECT_NE(world.client, Client::None)
                << "asked whether a missing client is initialized";
            return world.client == Client::Initialized;
        case Question::FallbackHasConfig:
            return world.config;
    }
    return false;
}

// Everything the rules have the relay do for one line, in order: "log <type>" and "remember" from
// the first verdict, then each question with its answer, "pause" and "fall back".
std::vector<std::string> trace(int level, std::string_view text, Memory memory, World world) {
    const LineText line(text);
    Answers answers;
    const Verdict first = Qo::relay::decide(level, line, memory, answers);
    std::vector<std::string> steps;
    if (first.log) {
        steps.push_back(std::string("log ") + typeName(first.logAs));
    }
    if (first.remember) {
        steps.push_back("remember");
    }
    Verdict verdict = first;
    // Six questions and one pause at most; a few more rounds would only show a loop.
    for (int round = 0; round < 12; ++round) {
        switch (verdict.next) {
            case Next::Done:
                return steps;
            case Next::FallBack:
                steps.push_back("fall back");
                return steps;
            case Next::Pause:
                steps.push_back("pause");
                answers.pauseOver = true;
                if (world.closedDuringPause) {
                    world.client = Client::None;
                    world.config = false;
                }
                break;
            case Next::Ask: {
                EXPECT_FALSE(answers.known(verdict.question))
                    << "asked again: " << questionName(verdict.question);
                const bool yes = answerOf(verdict.question, world);
                steps.push_back(std::string(questionName(verdict.question)) +
                                (yes ? "? yes" : "? no"));
                answers.answer(verdict.question, yes);
                break;
            }
        }
        verdict = Qo::relay::decide(level, line, memory, answers);
        // The shell acts on the first verdict's log and memory alone; later ones must agree.
        EXPECT_EQ(verdict.log, first.log);
        EXPECT_EQ(verdict.logAs, first.logAs);
        EXPECT_EQ(verdict.remember, first.remember);
    }
    ADD_FAILURE() << "the rules never said Done";
    return steps;
}

const char* const kPollFailed = "poll failed will retry again";
const char* const kErrorCode = "GET /msdk/evalx/users returned error code 503";
const char* const kConnecting = "connecting to stream";
const char* const kStreamingFailed = "streaming failed with recoverable error, backing off";
const char* const kConnectingAndStreamingFailed =
    "connecting to stream: streaming failed with recoverable error, backing off";

const Memory kNew{false, false};
const Memory kNewAfterPollFailure{false, true};
const Memory kRepeat{true, false};

struct RuleRow {
    const char* name;
    int level;
    const char* line;
    Memory memory;
    World world;
    std::vector<std::string> steps;
};

void PrintTo(const RuleRow& row, std::ostream* out) {
    *out << row.name;
}

class RelayRulesTest : public ::testing::TestWithParam<RuleRow> {};

TEST_P(RelayRulesTest, DoesWhatTheRowSaysInOrder) {
    const RuleRow& row = GetParam();
    EXPECT_THAT(trace(row.level, row.line, row.memory, row.world), ElementsAreArray(row.steps));
}

const RuleRow kRuleRows[] = {
    // ---- a new line: logged at its type and remembered, nothing asked below level 2 ----
    {"NewLineAtLevel4", 4, "some info", kNew, World(), {"log detail", "remember"}},
    {"NewLineAtLowestInt", INT_MIN, "fatal", kNew, World(), {"log error", "remember"}},
    {"NewLineAtLevel1", 1, "critical", kNew, World(), {"log error", "remember"}},
    {"NewLineAtLevel3", 3, "a warning", kNew, World(), {"log warning", "remember"}},
    {"NewLineAtHighestInt", INT_MAX, "beyond trace", kNew, World(), {"log detail", "remember"}},
    {"CurlCodeAtLevel5",
     5,
     "GET /flags: curl response code 404",
     kNew,
     World(),
     {"log warning", "remember"}},
    {"CurlWordsWithoutTheBlankAtLevel5",
     5,
     "ended with curl response code",
     kNew,
     World(),
     {"log detail", "remember"}},
    {"CurlWordsBeforeAColonAtLevel5",
     5,
     "curl response code: 503",
     kNew,
     World(),
     {"log detail", "remember"}},
    {"CurlCodeAtLevel4", 4, "curl response code 503", kNew, World(), {"log detail", "remember"}},
    {"CurlCodeAtLevel6", 6, "curl response code 503", kNew, World(), {"log detail", "remember"}},
    {"AnEmptyNewLine", 4, "", kNew, World(), {"log detail", "remember"}},
    // ---- the keep rule: an error code between failed polls is logged, not remembered ----
    {"ErrorCodeAfterAPollFailureIsKept",
     4,
     kErrorCode,
     kNewAfterPollFailure,
     World(),
     {"log detail"}},
    {"ErrorCodeAfterAnotherLineIsRemembered",
     4,
     kErrorCode,
     kNew,
     World(),
     {"log detail", "remember"}},
    {"OtherLineAfterAPollFailureIsRemembered",
     4,
     "client went offline",
     kNewAfterPollFailure,
     World(),
     {"log detail", "remember"}},
    {"ErrorCodeInOtherCaseAfterAPollFailure",
     4,
     "Returned Error Code 503",
     kNewAfterPollFailure,
     World(),
     {"log detail", "remember"}},
    // ---- the fallback, for a level-2 line: each handle read only once the tests before passed
    // ----
    {"StreamingFailureBeforeInitialization",
     2,
     kStreamingFailed,
     kNew,
     World(),
     {"log error", "remember", "configuration, to fall back? yes", "client, to fall back? yes",
      "initialized, to fall back? no", "fall back"}},
    {"StreamingFailureOnceInitialized",
     2,
     kStreamingFailed,
     kNew,
     withClient(Client::Initialized),
     {"log error", "remember", "configuration, to fall back? yes", "client, to fall back? yes",
      "initialized, to fall back? yes"}},
    {"StreamingFailureWithoutAConfiguration",
     2,
     kStreamingFailed,
     kNew,
     withoutConfig(),
     {"log error", "remember", "configuration, to fall back? no"}},
    {"StreamingFailureWithoutAClient",
     2,
     kStreamingFailed,
     kNew,
     withClient(Client::None),
     {"log error", "remember", "configuration, to fall back? yes", "client, to fall back? no"}},
    {"OtherLineAtLevel2",
     2,
     "an error",
     kNew,
     World(),
     {"log error", "remember", "configuration, to fall back? yes", "client, to fall back? yes"}},
    {"StreamingFailureAtLevel1", 1, kStreamingFailed, kNew, World(), {"log error", "remember"}},
    {"StreamingFailureAtLevel3", 3, kStreamingFailed, kNew, World(), {"log warning", "remember"}},
    {"StreamingFailureCutShort",
     2,
     "streaming failed with recoverable error, backing of",
     kNew,
     World(),
     {"log error", "remember", "configuration, to fall back? yes", "client, to fall back? yes"}},
    // ---- a repeat: dropped; the UI thread asked only where a pause may follow ----
    {"PlainRepeat", 4, "some info", kRepeat, World(), {}},
    {"PlainRepeatAtLevel2",
     2,
     "an error",
     kRepeat,
     World(),
     {"configuration, to fall back? yes", "client, to fall back? yes"}},
    {"RepeatedStreamingFailureFallsBackAgain",
     2,
     kStreamingFailed,
     kRepeat,
     onUIThread(World()),
     {"configuration, to fall back? yes", "client, to fall back? yes",
      "initialized, to fall back? no", "fall back"}},
    {"RepeatedPollFailureOnTheUIThread",
     4,
     kPollFailed,
     kRepeat,
     onUIThread(World()),
     {"ui thread? yes"}},
    {"RepeatedPollFailureBeforeInitialization",
     4,
     kPollFailed,
     kRepeat,
     World(),
     {"ui thread? no", "client, to pause? yes", "initialized, to pause? no", "pause"}},
    {"RepeatedPollFailureOnceInitialized",
     4,
     kPollFailed,
     kRepeat,
     withClient(Client::Initialized),
     {"ui thread? no", "client, to pause? yes", "initialized, to pause? yes"}},
    {"RepeatedPollFailureWithoutAClient",
     4,
     kPollFailed,
     kRepeat,
     withClient(Client::None),
     {"ui thread? no", "client, to pause? no"}},
    {"RepeatedStreamConnectionWithoutAClient",
     4,
     kConnecting,
     kRepeat,
     withClient(Client::None),
     {"ui thread? no", "pause"}},
    {"RepeatedStreamConnectionOnceInitialized",
     4,
     kConnecting,
     kRepeat,
     withClient(Client::Initialized),
     {"ui thread? no", "pause"}},
    {"RepeatedStreamConnectionOnTheUIThread",
     4,
     kConnecting,
     kRepeat,
     onUIThread(World()),
     {"ui thread? yes"}},
    {"BothPhrasesOnceInitializedStillPause",
     4,
     "poll failed will retry again; connecting to stream",
     kRepeat,
     withClient(Client::Initialized),
     {"ui thread? no", "client, to pause? yes", "initialized, to pause? yes", "pause"}},
    {"PhrasesInOtherCaseNeverPause",
     4,
     "Connecting to stream; Poll failed will retry again",
     kRepeat,
     World(),
     {}},
    // ---- a repeat that pauses and falls back: the handles are read for the fallback after the
    // pause, which may have lasted an hour ----
    {"PausesThenFallsBack",
     2,
     kConnectingAndStreamingFailed,
     kRepeat,
     World(),
     {"ui thread? no", "pause", "configuration, to fall back? yes", "client, to fall back? yes",
      "initialized, to fall back? no", "fall back"}},
    {"ClosedDuringThePauseNoFallback",
     2,
     kConnectingAndStreamingFailed,
     kRepeat,
     closingDuringThePause(),
     {"ui thread? no", "pause", "configuration, to fall back? no"}},
    {"OnTheUIThreadFallsBackWithoutAPause",
     2,
     kConnectingAndStreamingFailed,
     kRepeat,
     onUIThread(World()),
     {"ui thread? yes", "configuration, to fall back? yes", "client, to fall back? yes",
      "initialized, to fall back? no", "fall back"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, RelayRulesTest, ::testing::ValuesIn(kRuleRows),
                         [](const ::testing::TestParamInfo<RuleRow>& row) {
                             return std::string(row.param.name);
                         });

// A question that cannot be answered (the host threw) gives up the pause: the rules go on to the
// fallback without pausing.
TEST(RelayRulesPauseGivenUpTest, GoesOnToTheFallbackWithoutAPause) {
    const LineText line(kConnectingAndStreamingFailed);
    Answers answers;
    Verdict verdict = Qo::relay::decide(2, line, kRepeat, answers);
    ASSERT_EQ(verdict.next, Next::Ask);
    ASSERT_EQ(verdict.question, Question::IsUIThread);
    ASSERT_TRUE(Qo::relay::askedForPause(verdict.question));

    answers.pauseOver = true;
    verdict = Qo::relay::decide(2, line, kRepeat, answers);

    EXPECT_EQ(verdict.next, Next::Ask);
    EXPECT_EQ(verdict.question, Question::FallbackHasConfig);
    EXPECT_FALSE(Qo::relay::askedForPause(verdict.question));
}

// A phrase is found wherever it stands in a line, and only whole: the search steps over most of
// a line, and a step too far at either end, or a skip taken from a letter of the phrase, loses it.
TEST(RelayPhraseSearchTest, FindsAPhraseAnywhereAndOnlyWhole) {
    using Qo::relay::Phrase;
    const struct {
        Phrase phrase;
        std::string_view line;
        bool found;
    } rows[] = {
        {Phrase::CurlResponseCode, "curl response code ", true},
        {Phrase::CurlResponseCode, "curl response code 404", true},
        {Phrase::CurlResponseCode, "GET /flags: curl response code ", true},
        {Phrase::CurlResponseCode, "GET /flags: curl response code 404 after 3 tries", true},
        {Phrase::CurlResponseCode, "curl curl response code 500", true},
        {Phrase::CurlResponseCode, "curl response curl response code 500", true},
        {Phrase::CurlResponseCode, "\xc3\xa9t\xc3\xa9 curl response code 404 \xe2\x80\x94 retry",
         true},
        {Phrase::CurlResponseCode, "curl response code", false},
        {Phrase::CurlResponseCode, "url response code ", false},
        {Phrase::CurlResponseCode, "curl response-code 404", false},
        {Phrase::CurlResponseCode, "curl response codes 404 curl response cod", false},
        {Phrase::CurlResponseCode, "CURL RESPONSE CODE 404", false},
        {Phrase::CurlResponseCode, "", false},
        {Phrase::PollFailed, "poll failed will retry again", true},
        {Phrase::PollFailed, "LDi_bgfeaturepoller: poll failed will retry again", true},
        {Phrase::PollFailed, "poll poll failed will retry again soon", true},
        {Phrase::PollFailed, "poll failed will retry agai", false},
        {Phrase::PollFailed, "oll failed will retry again", false},
        {Phrase::PollFailed, "poll failed, will retry again", false},
        {Phrase::ReturnedErrorCode, "GET /msdk/evalx/users returned error code 503", true},
        {Phrase::ReturnedErrorCode, "returned error cod", false},
        {Phrase::ConnectingToStream, "connecting to stream", true},
        {Phrase::ConnectingToStream, "reconnecting to stream in 2s", true},
        {Phrase::ConnectingToStream, "connecting to strea", false},
        {Phrase::StreamingRecoverable,
         "LDi_bgsseconnection: streaming failed with recoverable error, backing off", true},
        {Phrase::StreamingRecoverable, "streaming failed with recoverable error", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Qo::relay::contains(row.line, row.phrase), row.found)
            << "phrase " << static_cast<int>(row.phrase) << " in \"" << row.line << "\"";
    }
}

// The pause doubles from the back-off as it is once the pause is over, up to an hour.
TEST(RelayRulesBackoffTest, DoublesUpToAnHour) {
    const struct {
        std::int64_t before;
        std::int64_t after;
    } rows[] = {{1, 2}, {2, 4}, {1024, 2048}, {2048, 3600}, {3600, 3600}};
    for (const auto& row : rows) {
        EXPECT_EQ(Qo::relay::backoffAfterPause(row.before), row.after) << "from " << row.before;
    }
    std::int64_t backoff = Qo::relay::kFirstBackoffSeconds;
    std::vector<std::int64_t> pauses;
    for (int i = 0; i < 14; ++i) {
        pauses.push_back(backoff);
        backoff = Qo::relay::backoffAfterPause(backoff);
    }
    EXPECT_THAT(pauses, ElementsAreArray<std::int64_t>(
                            {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600}));
}

}  // namespace
