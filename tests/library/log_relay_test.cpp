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
#include "support/RelayedLog.h"

using Qo::standin::LogEntry;
using qotest::pollingNotice;
using qotest::relayed;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

const char* const kPollFailed = "poll failed will retry again";
const char* const kErrorCode = "GET /msdk/evalx/users returned error code 503";
const char* const kConnecting = "connecting to stream";
const char* const kStreamingFailed = "streaming failed with recoverable error, backing off";

// The relay's own SDK calls: the switch to polling.
std::vector<ldstandin::Call> fallbackCalls() {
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
        ASSERT_FALSE(m_wrapper->isLDClientReady());
        m_config = qotest::resultOf("LDConfigNew");
        forgetStartUp();
    }

    // Starts, then closes: both handles empty, the relay still installed.
    void startAndClose() {
        startClient(false);
        m_wrapper->close();
        forgetStartUp();
    }

    void forgetStartUp() {
        ASSERT_NE(ldstandin::installedLogger(), nullptr) << "start-up installed no logger";
        ldstandin::clearJournal();
        Qo::standin::clearLog();
    }

    static std::vector<LogEntry> log() { return Qo::standin::logEntries(); }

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

void PrintTo(const SeverityRow& row, std::ostream* out) {
    *out << row.name;
}

class LogRelaySeverityTest : public LogRelayTest,
                             public ::testing::WithParamInterface<SeverityRow> {};

TEST_P(LogRelaySeverityTest, WritesThePrefixedLineAtTheMappedType) {
    startClient(true);
    const SeverityRow& row = GetParam();

    ldstandin::emitLog(row.level, row.line);

    EXPECT_THAT(log(), ElementsAre(relayed(row.type, row.line)));
}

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

INSTANTIATE_TEST_SUITE_P(Levels, LogRelaySeverityTest, ::testing::ValuesIn(kSeverityRows),
                         [](const ::testing::TestParamInfo<SeverityRow>& row) {
                             return std::string(row.param.name);
                         });

// ---- repeats and throttling: sequences of lines ----------------------------------------------

enum class On { UIThread, SdkThread };

// One line as the SDK brings it; a null line is the SDK passing no text at all.
struct Emit {
    On thread;
    int level;
    const char* line;
};

Emit ui(int level, const char* line) {
    return {On::UIThread, level, line};
}
Emit sdk(int level, const char* line) {
    return {On::SdkThread, level, line};
}

// A client in the state `initialized` gets `lines` in order; the host log ends up with `logged`,
// and the relay asks for `pauses`.
struct SequenceRow {
    const char* name;
    bool initialized;
    std::vector<Emit> lines;
    std::vector<LogEntry> logged;
    std::vector<std::int64_t> pauses;
};

void PrintTo(const SequenceRow& row, std::ostream* out) {
    *out << row.name;
}

class LogRelaySequenceTest : public LogRelayTest,
                             public ::testing::WithParamInterface<SequenceRow> {};

TEST_P(LogRelaySequenceTest, LogsAndPausesAsTheRowSays) {
    const SequenceRow& row = GetParam();
    startClient(row.initialized);

    for (const Emit& emit : row.lines) {
        // This thread loaded the library, so it is the UI thread.
        if (emit.thread == On::UIThread) {
            ldstandin::emitLog(emit.level, emit.line);
        } else {
            ldstandin::emitLogOnSdkThread(emit.level, emit.line);
        }
    }

    EXPECT_THAT(log(), ElementsAreArray(row.logged));
    EXPECT_THAT(m_sleep.pauses(), ElementsAreArray(row.pauses));
}

const Qo::AppLogInforTypes kDetail = Qo::AppLogDetail;
const Qo::AppLogInforTypes kError = Qo::AppLogError;

const SequenceRow kSequenceRows[] = {
    // ---- repeats: a line equal to the previous one is dropped ----
    {"DropsALineThatRepeatsThePreviousOne",
     true,
     // Equal text at another level is still the same line.
     {ui(4, "A"), ui(4, "A"), ui(4, "B"), ui(4, "A"), ui(2, "A")},
     {relayed(kDetail, "A"), relayed(kDetail, "B"), relayed(kDetail, "A")},
     {}},
    {"ComparesWholeLinesNotPrefixes",
     true,
     {ui(4, "connection lost"), ui(4, "connection lost again"), ui(4, "connection lost"),
      ui(4, "connection los")},
     {relayed(kDetail, "connection lost"), relayed(kDetail, "connection lost again"),
      relayed(kDetail, "connection lost"), relayed(kDetail, "connection los")},
     {}},
    {"AFirstEmptyLineRepeatsTheEmptyMemory", true, {ui(4, "")}, {}, {}},
    {"AnEmptyLineAfterAnotherIsNewAndRemembered",
     true,
     {ui(4, "A"), ui(4, ""), ui(4, "")},
     {relayed(kDetail, "A"), relayed(kDetail, "")},
     {}},
    {"ANullLineCountsAsTheEmptyLine",
     true,
     // The first null equals the empty memory; the last empty line repeats the null one.
     {ui(2, nullptr), ui(2, "A"), ui(2, nullptr), ui(2, "")},
     {relayed(kError, "A"), relayed(kError, "")},
     {}},
    // ---- throttling: repeats that mean the client keeps failing to connect ----
    {"KeepsTheBackoffAcrossTheErrorCodeLinesOfOneOutage",
     false,
     // Error codes that differ from each other still belong to the same outage.
     {sdk(4, kPollFailed), sdk(4, "returned error code 500"), sdk(4, kPollFailed),
      sdk(4, "returned error code 501"), sdk(4, kPollFailed), sdk(4, "returned error code 502"),
      sdk(4, kPollFailed)},
     {relayed(kDetail, kPollFailed), relayed(kDetail, "returned error code 500"),
      relayed(kDetail, "returned error code 501"), relayed(kDetail, "returned error code 502")},
     {1, 2, 4}},
    {"AnErrorCodeLineOutsideAnOutageIsRememberedLikeAnyOther",
     false,
     // The error code is not kept out of the memory, which is no poll failure; its repeat is
     // dropped but not throttled.
     {sdk(4, kConnecting), sdk(4, kConnecting), sdk(4, kConnecting), sdk(4, kErrorCode),
      sdk(4, kErrorCode), sdk(4, kConnecting), sdk(4, kConnecting)},
     {relayed(kDetail, kConnecting), relayed(kDetail, kErrorCode), relayed(kDetail, kConnecting)},
     {1, 2, 1}},
    {"DoesNotThrottleFailedPollsOnceTheClientIsInitialized",
     true,
     {sdk(4, kErrorCode), sdk(4, kPollFailed), sdk(4, kErrorCode), sdk(4, kPollFailed),
      sdk(4, kErrorCode), sdk(4, kPollFailed), sdk(4, kErrorCode), sdk(4, kPollFailed)},
     {relayed(kDetail, kErrorCode), relayed(kDetail, kPollFailed), relayed(kDetail, kErrorCode),
      relayed(kDetail, kErrorCode), relayed(kDetail, kErrorCode)},
     {}},
    {"DoesNotThrottleOtherRepeats",
     false,
     {sdk(2, "connecting to the stream"), sdk(2, "connecting to the stream"),
      sdk(2, "Poll failed will retry again"), sdk(2, "Poll failed will retry again")},
     {relayed(kError, "connecting to the stream"), relayed(kError, "Poll failed will retry again")},
     {}},
    {"NeverPausesTheUIThread",
     false,
     {sdk(4, kConnecting), sdk(4, kConnecting), ui(4, kConnecting), ui(4, kConnecting),
      ui(4, kPollFailed), ui(4, kPollFailed), ui(4, kPollFailed)},
     {relayed(kDetail, kConnecting), relayed(kDetail, kPollFailed)},
     {1}},
    {"RepeatsOnTheUIThreadDoNotDoubleTheBackoff",
     false,
     {sdk(4, kConnecting), sdk(4, kConnecting), sdk(4, kConnecting), ui(4, kConnecting),
      ui(4, kConnecting), ui(4, kConnecting), ui(4, kConnecting), ui(4, kConnecting),
      sdk(4, kConnecting)},
     {relayed(kDetail, kConnecting)},
     {1, 2, 4}},
    {"ANewLineAfterARunOfPausesStartsTheBackoffOver",
     false,
     {sdk(4, kPollFailed), sdk(4, kPollFailed), sdk(4, kPollFailed), sdk(4, kPollFailed),
      sdk(4, kPollFailed), sdk(4, kPollFailed), sdk(4, "client went offline"), sdk(4, kPollFailed),
      sdk(4, kPollFailed), sdk(4, kPollFailed)},
     {relayed(kDetail, kPollFailed), relayed(kDetail, "client went offline"),
      relayed(kDetail, kPollFailed)},
     {1, 2, 4, 8, 16, 1, 2}},
    // ---- repeats across threads ----
    // A thread that saw the remembered line tells its repeats apart without the relay's lock.
    // What another thread logged in between must count all the same, kept error-code lines too.
    {"AnotherThreadsLineInBetween",
     false,
     {ui(4, "A"), ui(4, "A"), sdk(4, "B"), ui(4, "A"), ui(4, "A")},
     {relayed(kDetail, "A"), relayed(kDetail, "B"), relayed(kDetail, "A")},
     {}},
    {"TheSameLineFromAnotherThreadRepeatsIt",
     false,
     {ui(4, "A"), sdk(4, "A"), sdk(4, "A"), ui(4, "A")},
     {relayed(kDetail, "A")},
     {}},
    {"ChangedAndChangedBackByAnotherThread",
     false,
     {ui(4, "A"), ui(4, "A"), sdk(4, "B"), sdk(4, "A"), ui(4, "A")},
     {relayed(kDetail, "A"), relayed(kDetail, "B"), relayed(kDetail, "A")},
     {}},
    {"EachThreadInTurn",
     false,
     {ui(4, "A"), sdk(4, "A"), ui(4, "B"), sdk(4, "A")},
     {relayed(kDetail, "A"), relayed(kDetail, "B"), relayed(kDetail, "A")},
     {}},
    // The kept line is logged but never becomes the remembered one, on the thread that logged it
    // either: the poll failure after it is still a repeat (on the UI thread, so not paused).
    {"AKeptErrorCodeLineIsNotRemembered",
     false,
     {sdk(4, kPollFailed), ui(4, kErrorCode), ui(4, kPollFailed), ui(4, kErrorCode)},
     {relayed(kDetail, kPollFailed), relayed(kDetail, kErrorCode), relayed(kDetail, kErrorCode)},
     {}},
    // Another thread's line ended the outage: the error code is remembered like any line.
    {"AnotherThreadsLineEndsTheOutage",
     false,
     {ui(4, kPollFailed), sdk(4, "A"), ui(4, kErrorCode), ui(4, kErrorCode)},
     {relayed(kDetail, kPollFailed), relayed(kDetail, "A"), relayed(kDetail, kErrorCode)},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, LogRelaySequenceTest, ::testing::ValuesIn(kSequenceRows),
                         [](const ::testing::TestParamInfo<SequenceRow>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(LogRelayTest, RelaysAHugeLineWhole) {
    startClient(true);
    std::string huge(4 * 1024 * 1024, 'x');
    huge.replace(huge.size() / 2, 20, "connecting to stream");

    ldstandin::emitLog(4, huge.c_str());
    ldstandin::emitLogOnSdkThread(4, huge.c_str());
    // Differs from the remembered line in its last byte only.
    std::string almost = huge;
    almost.back() = 'y';
    ldstandin::emitLog(4, almost.c_str());

    const std::vector<LogEntry> entries = log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], relayed(Qo::AppLogDetail, huge));
    EXPECT_EQ(entries[1], relayed(Qo::AppLogDetail, almost));
    // The repeat came off the UI thread with the stream phrase in it.
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1));
}

// ---- throttling ---------------------------------------------------------------------------------

TEST_F(LogRelayTest, ThrottlesFailedPollsOfAnUninitializedClientWithADoublingPause) {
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

TEST_F(LogRelayTest, DoesNotThrottleFailedPollsWithoutAClient) {
    startWithoutClient();

    ldstandin::emitLogOnSdkThread(4, kPollFailed);
    ldstandin::emitLogOnSdkThread(4, kPollFailed);

    EXPECT_THAT(m_sleep.pauses(), IsEmpty());
    EXPECT_THAT(qotest::callsNamed("LDClientIsInitialized"), IsEmpty());
}

TEST_F(LogRelayTest, ThrottlesARepeatedStreamConnectionWhateverTheClient) {
    // Each start leaves the relay's memory alone, so every run goes on from the last one.
    startWithoutClient();
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2)) << "no client";

    m_wrapper.reset();
    startClient(true);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4)) << "an initialized client";

    m_wrapper->close();
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4, 8)) << "a closed client";
    EXPECT_EQ(log().size(), 0u);
}

TEST_F(LogRelayTest, ThrottlesEveryThreadWhenTheHostHasNoUIThread) {
    startClient(false);
    Qo::standin::setUIThread(std::thread::id());

    ldstandin::emitLog(4, kConnecting);
    ldstandin::emitLog(4, kConnecting);

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1));
}

TEST_F(LogRelayTest, CloseAndANewStartKeepTheRelaysMemory) {
    startClient(false);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 1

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
    const char* const both =
        "connecting to stream: streaming failed with recoverable error, backing off";

    ldstandin::emitLogOnSdkThread(2, both);
    ldstandin::emitLogOnSdkThread(2, both);  // throttled: the pause throws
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

    std::vector<LogEntry> expected{
        relayed(row.level <= 2 ? Qo::AppLogError : Qo::AppLogWarning, row.line)};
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
    EXPECT_THAT(m_sleep.pauses(), IsEmpty());
}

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
                         [](const ::testing::TestParamInfo<FallbackRow>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(LogRelayTest, SwitchesToPollingAgainOnARepeatedStreamingFailure) {
    startClient(false);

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
    EXPECT_FALSE(ldstandin::configView(ldstandin::lastConfig())->streaming);
    EXPECT_EQ(ldstandin::configView(ldstandin::lastConfig())->pollingIntervalMillis, 86400000);
}

TEST_F(LogRelayTest, SwitchesTheConfigurationOfTheLatestStart) {
    startClient(false);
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
