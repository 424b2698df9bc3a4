// The SDK log relay as the SDK drives it: through the logger start-up installed, with the pauses
// recorded instead of slept, seen through the host log capture and the SDK journal.

#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

#include "support/Host.h"
#include "support/RecordingSleep.h"

using Qo::standin::LogEntry;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The throttling tests rely on this phrase pausing only while a client exists and is not yet
// initialized.
const char* const kPollFailed = "poll failed will retry again";
const char* const kErrorCode = "GET /msdk/evalx/users returned error code 503";
// Unlike a failed poll, a repeat of this phrase is expected to pause with an uninitialized,
// initialized, closed or absent client.
const char* const kConnecting = "connecting to stream";
const char* const kStreamingFailed = "streaming failed with recoverable error, backing off";

LogEntry narrow(Qo::AppLogInforTypes type, const std::string& text) {
    LogEntry entry;
    entry.type = type;
    entry.wide = false;
    entry.text = text;
    return entry;
}

LogEntry relayed(Qo::AppLogInforTypes type, const std::string& line) {
    return narrow(type, "LaunchDarkly: " + line);
}

// The relay's own notice is expected as a wide entry, while the lines it passes on are narrow.
// That flag is why this helper does not go through narrow().
LogEntry pollingNotice() {
    LogEntry entry;
    entry.type = Qo::AppLogNotice;
    entry.wide = true;
    entry.text = "LaunchDarkly: Set to polling mode";
    return entry;
}

// The relay's own SDK calls: the switch to polling.
std::vector<ldstandin::Call> fallbackCalls() {
    // Journal order is kept, so callers can check that streaming is turned off before the polling
    // interval is set. Other SDK calls, such as readiness queries, are filtered out.
    std::vector<ldstandin::Call> found;
    for (const ldstandin::Call& entry : ldstandin::journal()) {
        if (entry.name == "LDConfigSetStreaming" ||
            entry.name == "LDConfigSetPollingIntervalMillis") {
            found.push_back(entry);
        }
    }
    return found;
}

// A host whose client start-up installed the relay; every capture is cleared after the start, so
// that assertions see the relay alone. The pauses are recorded, never slept.
class LogRelayTest : public qotest::HostTest {
protected:
    // Starts with a client whose initialization is as scripted.
    void startClient(bool initialized) {
        // The script has to be in place before the wrapper is made, because the start reads it.
        // The configuration's name is then taken from the journal before forgetStartUp() clears
        // it; swapping those two steps would leave nothing to look up.
        ldstandin::Script script;
        script.initialized = initialized;
        ldstandin::setScript(script);
        m_wrapper = qotest::startedWrapper();
        m_config = qotest::resultOf("LDConfigNew");
        forgetStartUp();
    }

    // Starts with the configuration set and no client: the SDK's client-init gave nothing.
    void startWithoutClient() {
        ldstandin::Script script;
        script.clientInitReturnsNull = true;
        ldstandin::setScript(script);
        qotest::setApplicationType(u"staging");
        m_wrapper = std::make_unique<Qo::LDCSDKWrapper>("", "[]", false);
        // A failed ASSERT returns from this helper only, not from the test that called it, so
        // m_config would stay empty and the start-up captures would remain.
        ASSERT_FALSE(m_wrapper->isLDClientReady());
        m_config = qotest::resultOf("LDConfigNew");
        forgetStartUp();
    }

    // Starts, then closes: both handles empty, the relay still installed.
    void startAndClose() {
        // The wrapper object outlives its close() here, and m_config still names the configuration
        // of the closed start.
        startClient(false);
        m_wrapper->close();
        forgetStartUp();
    }

    void forgetStartUp() {
        // Without an installed logger, the tests that expect an empty log or no pauses would pass
        // for the wrong reason.
        ASSERT_NE(ldstandin::installedLogger(), nullptr) << "start-up installed no logger";
        ldstandin::clearJournal();
        Qo::standin::clearLog();
    }

    static std::vector<LogEntry> log() { return Qo::standin::logEntries(); }

    // Declared ahead of the wrapper, so it is destroyed after it. Clearing the log and journal
    // does not touch the recorded pauses, which therefore add up across several starts in one
    // test.
    qotest::RecordingSleep m_sleep;
    std::unique_ptr<Qo::LDCSDKWrapper> m_wrapper;
    std::string m_config;  // the configuration start-up made, as the journal prints it
};

// ---- severities ---------------------------------------------------------------------------------

struct SeverityRow {
    const char* name;
    int level;
    const char* line;
    Qo::AppLogInforTypes type;
};

// googletest finds this by argument-dependent lookup and prints the row's name in failures instead
// of its raw bytes.
void PrintTo(const SeverityRow& row, std::ostream* out) {
    *out << row.name;
}

class LogRelaySeverityTest : public LogRelayTest,
                             public ::testing::WithParamInterface<SeverityRow> {};

// Three neighbouring rows send the same text, "fatal trouble", so this test counts on the relay's
// memory being empty when each row begins. Otherwise the second of them would be dropped as a
// repeat.
TEST_P(LogRelaySeverityTest, WritesThePrefixedLineAtTheMappedType) {
    startClient(true);
    const SeverityRow& row = GetParam();

    ldstandin::emitLog(row.level, row.line);

    EXPECT_THAT(log(), ElementsAre(relayed(row.type, row.line)));
}

// Levels up to 2, negatives included, map to errors, 3 to a warning, and 4 and above to detail.
// The one exception is level 5 with "curl response code " including the trailing blank: "curl
// response code 503" becomes a warning, while "curl response code: 503" and a line ending in
// "code" stay detail. The same text at level 4 or 6 is not raised.
const SeverityRow kSeverityRows[] = {
    {"LowestInt", INT_MIN, "fatal trouble", Qo::AppLogError},
    {"MinusOne", -1, "fatal trouble", Qo::AppLogError},
    {"Fatal", 0, "fatal trouble", Qo::AppLogError},
    {"Critical", 1, "critical trouble", Qo::AppLogError},
    {"Error", 2, "an error", Qo::AppLogError},
    {"Warning", 3, "a warning", Qo::AppLogWarning},
    {"Info", 4, "some info", Qo::AppLogDetail},
    {"InfoWithCurlCode", 4, "curl response code 503", Qo::AppLogDetail},
    {"Debug", 5, "some detail", Qo::AppLogDetail},
    {"DebugCurlWithStatus", 5, "curl response code 503", Qo::AppLogWarning},
    {"DebugCurlInsideLine", 5, "GET /flags: curl response code 404, retrying", Qo::AppLogWarning},
    {"DebugCurlAtEndWithoutBlank", 5, "request ended with curl response code", Qo::AppLogDetail},
    {"DebugCurlFollowedByColon", 5, "curl response code: 503", Qo::AppLogDetail},
    {"DebugCurlOtherCase", 5, "Curl Response Code 503", Qo::AppLogDetail},
    {"Trace", 6, "trace detail", Qo::AppLogDetail},
    {"TraceCurlWithStatus", 6, "curl response code 503", Qo::AppLogDetail},
    {"HighestInt", INT_MAX, "beyond trace", Qo::AppLogDetail},
};

// The generator turns each row's name into the test's name, so names must be unique and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Levels, LogRelaySeverityTest, ::testing::ValuesIn(kSeverityRows),
                         [](const ::testing::TestParamInfo<SeverityRow>& info) {
                             return std::string(info.param.name);
                         });

// ---- repeats ------------------------------------------------------------------------------------

TEST_F(LogRelayTest, DropsALineThatRepeatsThePreviousOne) {
    // The memory holds one line only. The second A is dropped, B replaces A in memory, so the
    // third A is new again, and the last A is dropped although its level changed from 4 to 2.
    startClient(true);

    ldstandin::emitLog(4, "A");
    ldstandin::emitLog(4, "A");
    ldstandin::emitLog(4, "B");
    ldstandin::emitLog(4, "A");
    // Equal text at another level is still the same line.
    ldstandin::emitLog(2, "A");

    EXPECT_THAT(log(), ElementsAre(relayed(Qo::AppLogDetail, "A"), relayed(Qo::AppLogDetail, "B"),
                                   relayed(Qo::AppLogDetail, "A")));
}

TEST_F(LogRelayTest, ComparesWholeLinesNotPrefixes) {
    startClient(true);

    // Each line here is a prefix of its neighbour or the other way round, so a comparison limited
    // to the shorter length would wrongly drop the second, third and fourth.
    ldstandin::emitLog(4, "connection lost");
    ldstandin::emitLog(4, "connection lost again");
    ldstandin::emitLog(4, "connection lost");
    ldstandin::emitLog(4, "connection los");

    EXPECT_THAT(log(), ElementsAre(relayed(Qo::AppLogDetail, "connection lost"),
                                   relayed(Qo::AppLogDetail, "connection lost again"),
                                   relayed(Qo::AppLogDetail, "connection lost"),
                                   relayed(Qo::AppLogDetail, "connection los")));
}

TEST_F(LogRelayTest, AFirstEmptyLineRepeatsTheEmptyMemory) {
    startClient(true);

    // The memory starts out as the empty string, so an empty first line already counts as a repeat
    // and nothing is written.
    ldstandin::emitLog(4, "");

    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(LogRelayTest, AnEmptyLineAfterAnotherIsNewAndRemembered) {
    startClient(true);

    // Once A is remembered, the empty line differs from it and is written as the bare prefix. It
    // then becomes the memory itself, which is why the second empty line is dropped.
    ldstandin::emitLog(4, "A");
    ldstandin::emitLog(4, "");
    ldstandin::emitLog(4, "");

    EXPECT_THAT(log(), ElementsAre(relayed(Qo::AppLogDetail, "A"),
                                   narrow(Qo::AppLogDetail, "LaunchDarkly: ")));
}

TEST_F(LogRelayTest, ANullLineCountsAsTheEmptyLine) {
    startClient(true);

    // A null pointer must be treated as "" both when compared and when remembered. The first one
    // matches the initial memory, the second is new after A, and the final "" matches what the
    // second left behind.
    ldstandin::emitLog(2, nullptr);  // equals the empty memory
    ldstandin::emitLog(2, "A");
    ldstandin::emitLog(2, nullptr);
    ldstandin::emitLog(2, "");  // repeats the null one

    EXPECT_THAT(log(), ElementsAre(relayed(Qo::AppLogError, "A"),
                                   narrow(Qo::AppLogError, "LaunchDarkly: ")));
}

TEST_F(LogRelayTest, RelaysAHugeLineWhole) {
    startClient(true);
    // The line is 4 MiB, or 4194304 characters. The phrase is exactly 20 characters long and
    // replaces 20, so the size stays the same and the phrase sits in the middle, far from either
    // end.
    std::string huge(4 * 1024 * 1024, 'x');
    huge.replace(huge.size() / 2, 20, "connecting to stream");

    ldstandin::emitLog(4, huge.c_str());
    ldstandin::emitLogOnSdkThread(4, huge.c_str());
    // Differs from the remembered line in its last byte only.
    std::string almost = huge;
    almost.back() = 'y';
    ldstandin::emitLog(4, almost.c_str());

    const std::vector<LogEntry> entries = log();
    // An ASSERT, because the indexing below needs both entries to exist.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], relayed(Qo::AppLogDetail, huge));
    EXPECT_EQ(entries[1], relayed(Qo::AppLogDetail, almost));
    // The repeat came off the UI thread with the stream phrase in it.
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1));
}

// ---- throttling ---------------------------------------------------------------------------------

TEST_F(LogRelayTest, ThrottlesFailedPollsOfAnUninitializedClientWithADoublingPause) {
    // The error code line written between two poll failures must not replace the remembered
    // failure, or no failure would ever be a repeat. Of 16 pairs, the first failure is new and the
    // other 15 pause. The pause doubles from 1 to 2048, and the next step, 4096, is capped at
    // 3600. The log ends up with 16 error codes and a single poll failure.
    startClient(false);
    const std::size_t pairs = 16;

    std::vector<LogEntry> expected;
    for (std::size_t pair = 0; pair < pairs; ++pair) {
        ldstandin::emitLogOnSdkThread(4, kErrorCode);
        ldstandin::emitLogOnSdkThread(4, kPollFailed);
        expected.push_back(relayed(Qo::AppLogDetail, kErrorCode));
        if (pair == 0) {
            expected.push_back(relayed(Qo::AppLogDetail, kPollFailed));
        }
        // Every poll failure after the first is dropped and paused for.
        ASSERT_EQ(m_sleep.pauses().size(), pair) << "after pair " << pair + 1;
    }

    EXPECT_THAT(log(), ElementsAreArray(expected));
    EXPECT_THAT(m_sleep.pauses(),
                ElementsAre(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600, 3600));
}

TEST_F(LogRelayTest, KeepsTheBackoffAcrossTheErrorCodeLinesOfOneOutage) {
    startClient(false);

    // The failure is remembered first, so the three codes 500, 501 and 502 are each written
    // without displacing it. The failure after each code is still a repeat and pauses 1, 2 and 4.
    // The log holds one failure and three codes.
    ldstandin::emitLogOnSdkThread(4, kPollFailed);
    for (int i = 0; i < 3; ++i) {
        // Error codes that differ from each other still belong to the same outage.
        const std::string code = "returned error code 50" + std::to_string(i);
        ldstandin::emitLogOnSdkThread(4, code.c_str());
        ldstandin::emitLogOnSdkThread(4, kPollFailed);
    }

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4));
    EXPECT_EQ(log().size(), 4u);
}

TEST_F(LogRelayTest, AnErrorCodeLineOutsideAnOutageIsRememberedLikeAnyOther) {
    startClient(false);

    // The error code replaces the connection line in memory here, so its own repeat is dropped
    // without a pause. The connection line that follows is then new and is written, and its repeat
    // begins again at 1 instead of going on to 4.
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 1
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 2
    ldstandin::emitLogOnSdkThread(4, kErrorCode);   // no keep: the memory is not a poll failure
    ldstandin::emitLogOnSdkThread(4, kErrorCode);   // a repeat now, but not throttled
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 1));
    EXPECT_THAT(log(), ElementsAre(relayed(Qo::AppLogDetail, kConnecting),
                                   relayed(Qo::AppLogDetail, kErrorCode),
                                   relayed(Qo::AppLogDetail, kConnecting)));
}

TEST_F(LogRelayTest, DoesNotThrottleFailedPollsOnceTheClientIsInitialized) {
    startClient(true);

    // Being initialized removes the pause only. The remembered failure still survives the error
    // codes between, so failures two to four are dropped as repeats.
    for (int pair = 0; pair < 4; ++pair) {
        ldstandin::emitLogOnSdkThread(4, kErrorCode);
        ldstandin::emitLogOnSdkThread(4, kPollFailed);
    }

    EXPECT_THAT(m_sleep.pauses(), IsEmpty());
    EXPECT_EQ(log().size(), 5u);  // four error codes and the first poll failure
}

TEST_F(LogRelayTest, DoesNotThrottleFailedPollsWithoutAClient) {
    startWithoutClient();

    ldstandin::emitLogOnSdkThread(4, kPollFailed);
    ldstandin::emitLogOnSdkThread(4, kPollFailed);

    EXPECT_THAT(m_sleep.pauses(), IsEmpty());
    // With no client handle the relay must not ask the SDK about readiness at all. The journal was
    // cleared after the start, so a call found here would have come from the relay.
    EXPECT_THAT(qotest::callsNamed("LDClientIsInitialized"), IsEmpty());
}

TEST_F(LogRelayTest, ThrottlesARepeatedStreamConnectionWhateverTheClient) {
    // Each start leaves the relay's memory alone, so every run goes on from the last one.
    startWithoutClient();
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2)) << "no client";

    // Assigning a new wrapper would build it before the old one is destroyed, so the old one is
    // dropped first. The new start also clears the log, which is why the single line written in
    // the first run is gone by the final check.
    m_wrapper.reset();
    startClient(true);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4)) << "an initialized client";

    m_wrapper->close();
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4, 8)) << "a closed client";
    EXPECT_EQ(log().size(), 0u);
}

TEST_F(LogRelayTest, DoesNotThrottleOtherRepeats) {
    startClient(false);

    // Both lines are near misses of the throttled phrases, one by an extra word and the other by a
    // capital P. The client is uninitialized, so an exact poll phrase would have paused. The
    // repeats are still dropped, only without a pause.
    ldstandin::emitLogOnSdkThread(2, "connecting to the stream");
    ldstandin::emitLogOnSdkThread(2, "connecting to the stream");
    ldstandin::emitLogOnSdkThread(2, "Poll failed will retry again");
    ldstandin::emitLogOnSdkThread(2, "Poll failed will retry again");

    EXPECT_THAT(m_sleep.pauses(), IsEmpty());
}

TEST_F(LogRelayTest, NeverPausesTheUIThread) {
    startClient(false);

    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 1
    // This thread loaded the library, so it is the UI thread.
    ldstandin::emitLog(4, kConnecting);
    ldstandin::emitLog(4, kConnecting);
    // The first poll failure is new and is written. The two after it would pause on an SDK thread,
    // but here they are dropped at once.
    ldstandin::emitLog(4, kPollFailed);
    ldstandin::emitLog(4, kPollFailed);
    ldstandin::emitLog(4, kPollFailed);

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1));
    EXPECT_THAT(log(), ElementsAre(relayed(Qo::AppLogDetail, kConnecting),
                                   relayed(Qo::AppLogDetail, kPollFailed)));
}

TEST_F(LogRelayTest, RepeatsOnTheUIThreadDoNotDoubleTheBackoff) {
    startClient(false);

    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 1
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 2
    // If these five repeats advanced the backoff, the next SDK thread repeat would pause 128
    // instead of 4.
    for (int i = 0; i < 5; ++i) {
        ldstandin::emitLog(4, kConnecting);
    }
    ldstandin::emitLogOnSdkThread(4, kConnecting);

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4));
    EXPECT_EQ(log().size(), 1u);
}

TEST_F(LogRelayTest, ThrottlesEveryThreadWhenTheHostHasNoUIThread) {
    startClient(false);
    // A default-constructed id stands for no thread, so it matches no running one. The calls below
    // come from the test's own thread and pause like any SDK thread.
    Qo::standin::setUIThread(std::thread::id());

    ldstandin::emitLog(4, kConnecting);
    ldstandin::emitLog(4, kConnecting);

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1));
}

TEST_F(LogRelayTest, ANewLineAfterARunOfPausesStartsTheBackoffOver) {
    startClient(false);

    // The first failure is new, and the five repeats pause 1, 2, 4, 8 and 16. The offline line
    // then takes over the memory, so the next failure is written without a pause and only the two
    // after it pause, from 1 again.
    ldstandin::emitLogOnSdkThread(4, kPollFailed);
    for (int i = 0; i < 5; ++i) {
        ldstandin::emitLogOnSdkThread(4, kPollFailed);
    }
    ldstandin::emitLogOnSdkThread(4, "client went offline");
    ldstandin::emitLogOnSdkThread(4, kPollFailed);
    ldstandin::emitLogOnSdkThread(4, kPollFailed);
    ldstandin::emitLogOnSdkThread(4, kPollFailed);

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4, 8, 16, 1, 2));
}

TEST_F(LogRelayTest, CloseAndANewStartKeepTheRelaysMemory) {
    startClient(false);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 1

    // Neither closing nor destroying the wrapper resets the remembered line or the backoff. The
    // line after the second start is therefore dropped and pauses 2, and the log cleared by that
    // start stays empty.
    m_wrapper->close();
    m_wrapper.reset();
    startClient(false);
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // still a repeat: 2

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2));
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(LogRelayTest, APauseThatFailsDoesNotEscapeIntoTheSdkThread) {
    startClient(false);
    Qo::MonotonicSleep::setHook([](std::int64_t) { throw std::runtime_error("no sleep today"); });
    // One line carries both phrases, so at level 2 a repeat goes through the throttling and the
    // fallback in the same call.
    const char* const both =
        "connecting to stream: streaming failed with recoverable error, backing off";

    ldstandin::emitLogOnSdkThread(2, both);
    ldstandin::emitLogOnSdkThread(2, both);  // throttled: the pause throws
    // EXPECT_NO_THROW sees only exceptions on its own thread. Removing the UI thread makes the
    // test's thread eligible for a pause, so the throwing hook runs right under the check.
    Qo::standin::setUIThread(std::thread::id());
    EXPECT_NO_THROW(ldstandin::emitLog(2, both));
    ldstandin::emitLogOnSdkThread(4, "next");

    // The fallback still ran after each failed pause, the relay's lock was let go, and the relay
    // goes on relaying.
    EXPECT_THAT(log(), ElementsAre(relayed(Qo::AppLogError, both), pollingNotice(), pollingNotice(),
                                   pollingNotice(), relayed(Qo::AppLogDetail, "next")));
}

// ---- the streaming fallback ---------------------------------------------------------------------

enum class Handles { ClientNotInitialized, ClientInitialized, ConfigurationOnly, None };

// One emitted line with the handles present at that time; switches tells whether the relay should
// move the configuration to polling.
struct FallbackRow {
    const char* name;
    int level;
    Handles handles;
    const char* line;
    bool switches;
};

void PrintTo(const FallbackRow& row, std::ostream* out) {
    *out << row.name;
}

class LogRelayFallbackTest : public LogRelayTest,
                             public ::testing::WithParamInterface<FallbackRow> {
protected:
    // The four states differ in which handles the relay can find: both with either readiness, the
    // configuration alone, or neither.
    void startAs(Handles handles) {
        switch (handles) {
            case Handles::ClientNotInitialized:
                startClient(false);
                break;
            case Handles::ClientInitialized:
                startClient(true);
                break;
            case Handles::ConfigurationOnly:
                startWithoutClient();
                break;
            case Handles::None:
                startAndClose();
                break;
        }
    }
};

TEST_P(LogRelayFallbackTest, SwitchesToPollingOnlyForAStreamingFailureBeforeInitialization) {
    const FallbackRow& row = GetParam();
    startAs(row.handles);
    // Off the UI thread, so that nothing but the fallback itself differs between the rows.
    ldstandin::emitLogOnSdkThread(row.level, row.line);

    // This short mapping is enough because the rows use levels 1 to 3 only. The line itself is
    // always expected, whether or not the switch follows.
    std::vector<LogEntry> expected{
        relayed(row.level <= 2 ? Qo::AppLogError : Qo::AppLogWarning, row.line)};
    // The interval is 86400000 milliseconds, which is 24 hours. The notice comes after the relayed
    // line in the log.
    if (row.switches) {
        EXPECT_THAT(
            fallbackCalls(),
            ElementsAre(qotest::call("LDConfigSetStreaming", {m_config, "false"}),
                        qotest::call("LDConfigSetPollingIntervalMillis", {m_config, "86400000"})));
        expected.push_back(pollingNotice());
    } else {
        EXPECT_THAT(fallbackCalls(), IsEmpty());
    }
    EXPECT_THAT(log(), ElementsAreArray(expected));
    // Each row sends a single new line, so a pause here would mean that a first occurrence was
    // throttled.
    EXPECT_THAT(m_sleep.pauses(), IsEmpty());
}

// The first twelve rows cross three levels with the four handle states, and only level 2 with an
// uninitialized client switches. The last three vary the text: the phrase may sit anywhere in a
// line, but it must be complete and in the same case.
const FallbackRow kFallbackRows[] = {
    {"Level2NotInitialized", 2, Handles::ClientNotInitialized, kStreamingFailed, true},
    {"Level2Initialized", 2, Handles::ClientInitialized, kStreamingFailed, false},
    {"Level2ConfigurationOnly", 2, Handles::ConfigurationOnly, kStreamingFailed, false},
    {"Level2NoHandles", 2, Handles::None, kStreamingFailed, false},
    {"Level1NotInitialized", 1, Handles::ClientNotInitialized, kStreamingFailed, false},
    {"Level1Initialized", 1, Handles::ClientInitialized, kStreamingFailed, false},
    {"Level1ConfigurationOnly", 1, Handles::ConfigurationOnly, kStreamingFailed, false},
    {"Level1NoHandles", 1, Handles::None, kStreamingFailed, false},
    {"Level3NotInitialized", 3, Handles::ClientNotInitialized, kStreamingFailed, false},
    {"Level3Initialized", 3, Handles::ClientInitialized, kStreamingFailed, false},
    {"Level3ConfigurationOnly", 3, Handles::ConfigurationOnly, kStreamingFailed, false},
    {"Level3NoHandles", 3, Handles::None, kStreamingFailed, false},
    {"PhraseInsideALine", 2, Handles::ClientNotInitialized,
     "[stream] streaming failed with recoverable error, backing off: 4s", true},
    {"PhraseCutShort", 2, Handles::ClientNotInitialized,
     "streaming failed with recoverable error, backing of", false},
    {"PhraseInOtherCase", 2, Handles::ClientNotInitialized,
     "Streaming failed with recoverable error, backing off", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogRelayFallbackTest, ::testing::ValuesIn(kFallbackRows),
                         [](const ::testing::TestParamInfo<FallbackRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LogRelayTest, SwitchesToPollingAgainOnARepeatedStreamingFailure) {
    startClient(false);

    // Dropping a repeated line must not skip the fallback. Three failures give one relayed line
    // but three pairs of SDK calls and three notices.
    ldstandin::emitLogOnSdkThread(2, kStreamingFailed);
    ldstandin::emitLogOnSdkThread(2, kStreamingFailed);
    ldstandin::emitLog(2, kStreamingFailed);  // a repeat on the UI thread switches too

    const ldstandin::Call streaming = qotest::call("LDConfigSetStreaming", {m_config, "false"});
    const ldstandin::Call interval =
        qotest::call("LDConfigSetPollingIntervalMillis", {m_config, "86400000"});
    EXPECT_THAT(fallbackCalls(),
                ElementsAre(streaming, interval, streaming, interval, streaming, interval));
    EXPECT_THAT(log(), ElementsAre(relayed(Qo::AppLogError, kStreamingFailed), pollingNotice(),
                                   pollingNotice(), pollingNotice()));
    // The calls alone show what was asked for; this checks that the configuration really ended up
    // with those values.
    EXPECT_FALSE(ldstandin::configView(ldstandin::lastConfig())->streaming);
    EXPECT_EQ(ldstandin::configView(ldstandin::lastConfig())->pollingIntervalMillis, 86400000);
}

TEST_F(LogRelayTest, SwitchesTheConfigurationOfTheLatestStart) {
    startClient(false);
    // The second start replaces m_config, so the expectation names the new configuration. A relay
    // that held on to the first start's handle would fail it.
    m_wrapper->close();
    m_wrapper.reset();
    startClient(false);

    ldstandin::emitLogOnSdkThread(2, kStreamingFailed);

    EXPECT_THAT(
        fallbackCalls(),
        ElementsAre(qotest::call("LDConfigSetStreaming", {m_config, "false"}),
                    qotest::call("LDConfigSetPollingIntervalMillis", {m_config, "86400000"})));
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

}  // namespace
