// The relay under SDK threads that log at the same time, and while one of them sits in a pause.
// Meant for the tsan preset as much as for the plain build.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/Standin.h>

#include "support/Barrier.h"
#include "support/Host.h"
#include "support/RecordingSleep.h"
#include "support/RelayedLog.h"

using Qo::standin::LogEntry;
using qotest::relayed;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const char* const kConnecting = "connecting to stream";

class LogRelayConcurrencyTest : public qotest::HostTest {
protected:
    void startClient(bool initialized) {
        ldstandin::Script script;
        script.initialized = initialized;
        ldstandin::setScript(script);
        m_wrapper = qotest::startedWrapper();
        ASSERT_NE(ldstandin::installedLogger(), nullptr);
        ldstandin::clearJournal();
        Qo::standin::clearLog();
    }

    qotest::RecordingSleep m_sleep;
    std::unique_ptr<Qo::LDCSDKWrapper> m_wrapper;
};

TEST_F(LogRelayConcurrencyTest, ThreadsBringingTheSameNewLineAtOnceLogItOnce) {
    startClient(true);
    const std::size_t threads = 12;
    const std::size_t rounds = 200;
    qotest::Barrier barrier(threads);

    std::vector<std::thread> sdkThreads;
    for (std::size_t t = 0; t < threads; ++t) {
        sdkThreads.emplace_back([&] {
            for (std::size_t round = 0; round < rounds; ++round) {
                const std::string line = "line of round " + std::to_string(round);
                barrier.arriveAndWait();
                ldstandin::emitLog(3, line.c_str());
                // Everyone done with this line before the next one comes.
                barrier.arriveAndWait();
            }
        });
    }
    for (std::thread& thread : sdkThreads) {
        thread.join();
    }

    std::vector<LogEntry> expected;
    for (std::size_t round = 0; round < rounds; ++round) {
        expected.push_back(relayed(Qo::AppLogWarning, "line of round " + std::to_string(round)));
    }
    EXPECT_THAT(Qo::standin::logEntries(), ElementsAreArray(expected));
}

// Threads that repeat a line tell most repeats apart without the relay's lock, while they still
// hold it from their last call. Between rounds another thread logs another line: the repeated
// line that comes back after it is new again, and logged once, however many threads bring it.
TEST_F(LogRelayConcurrencyTest, ALineThatComesBackAfterAnotherIsLoggedOnceByThreadsRepeatingIt) {
    startClient(true);
    const std::size_t threads = 8;
    const std::size_t rounds = 200;
    const std::size_t repeats = 4;
    const std::string repeated = "a line every thread repeats";
    qotest::Barrier barrier(threads);

    std::vector<std::thread> sdkThreads;
    for (std::size_t t = 0; t < threads; ++t) {
        sdkThreads.emplace_back([&, t] {
            for (std::size_t round = 0; round < rounds; ++round) {
                for (std::size_t i = 0; i < repeats; ++i) {
                    ldstandin::emitLog(3, repeated.c_str());
                }
                barrier.arriveAndWait();
                if (t == 0) {
                    // From a thread that never repeats the line, so that every repeating
                    // thread still holds it.
                    const std::string between = "in between, round " + std::to_string(round);
                    ldstandin::emitLogOnSdkThread(3, between.c_str());
                }
                barrier.arriveAndWait();
            }
        });
    }
    for (std::thread& thread : sdkThreads) {
        thread.join();
    }

    std::vector<LogEntry> expected;
    for (std::size_t round = 0; round < rounds; ++round) {
        expected.push_back(relayed(Qo::AppLogWarning, repeated));
        expected.push_back(
            relayed(Qo::AppLogWarning, "in between, round " + std::to_string(round)));
    }
    EXPECT_THAT(Qo::standin::logEntries(), ElementsAreArray(expected));
}

TEST_F(LogRelayConcurrencyTest, ANewLineDuringAPauseResetsTheBackoffTheDoublingStartsFrom) {
    startClient(false);
    const char* const other = "connecting to stream (second attempt)";
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    for (int i = 0; i < 3; ++i) {
        ldstandin::emitLogOnSdkThread(4, kConnecting);  // 1, 2, 4
    }

    m_sleep.hold();
    std::thread paused([] { ldstandin::emitLogOnSdkThread(4, kConnecting); });
    m_sleep.waitForPauses(4);
    // The relay's lock is free during the pause: this line gets through and resets the back-off.
    ldstandin::emitLogOnSdkThread(4, other);
    EXPECT_EQ(m_sleep.pausing(), 1u);
    m_sleep.release();
    paused.join();
    // The pause that just ended doubled the reset value, not the one it had slept for.
    ldstandin::emitLogOnSdkThread(4, other);

    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4, 8, 2));
    EXPECT_THAT(Qo::standin::logEntries(), ElementsAre(relayed(Qo::AppLogDetail, kConnecting),
                                                       relayed(Qo::AppLogDetail, other)));
}

TEST_F(LogRelayConcurrencyTest, PausesThatOverlapEachDoubleTheCurrentBackoff) {
    startClient(false);
    ldstandin::emitLogOnSdkThread(4, kConnecting);
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 1
    ldstandin::emitLogOnSdkThread(4, kConnecting);  // 2

    m_sleep.hold();
    std::thread first([] { ldstandin::emitLogOnSdkThread(4, kConnecting); });
    std::thread second([] { ldstandin::emitLogOnSdkThread(4, kConnecting); });
    m_sleep.waitForPauses(4);
    m_sleep.release();
    first.join();
    second.join();
    ldstandin::emitLogOnSdkThread(4, kConnecting);

    // Both read 4 before either doubled; the two doublings then make 16.
    EXPECT_THAT(m_sleep.pauses(), ElementsAre(1, 2, 4, 4, 16));
}

// What the host does while an SDK thread sits in a pause for a line that is both throttled and a
// streaming failure. The pause can last an hour: the fallback after it must act on the handles as
// they are then, never on a client and configuration that were closed meanwhile.
enum class DuringThePause { Nothing, Close, CloseAndStartAnew };

struct PausedFallbackRow {
    const char* name;
    DuringThePause action;
    bool switches;  // whether the configuration current after the pause is switched to polling
};

void PrintTo(const PausedFallbackRow& row, std::ostream* out) {
    *out << row.name;
}

class PausedFallbackTest : public LogRelayConcurrencyTest,
                           public ::testing::WithParamInterface<PausedFallbackRow> {};

TEST_P(PausedFallbackTest, TheFallbackAfterAPauseUsesTheHandlesAsTheyAreThen) {
    const char* const both =
        "connecting to stream: streaming failed with recoverable error, backing off";
    startClient(false);
    // New, whatever this process's relay saw before, so that the next one is its first repeat.
    ldstandin::emitLogOnSdkThread(LD_LOG_INFO, "the line before");
    ldstandin::emitLogOnSdkThread(LD_LOG_ERROR, both);
    ldstandin::clearJournal();

    m_sleep.hold();
    std::thread paused([both] { ldstandin::emitLogOnSdkThread(LD_LOG_ERROR, both); });
    if (!m_sleep.waitForPauses(1, std::chrono::seconds(60))) {
        m_sleep.release();
        paused.join();
        FAIL() << "the repeated line was not paused for";
    }
    switch (GetParam().action) {
        case DuringThePause::Nothing:
            break;
        case DuringThePause::Close:
            m_wrapper->close();
            break;
        case DuringThePause::CloseAndStartAnew:
            m_wrapper->close();
            m_wrapper.reset();
            startClient(false);
            break;
    }
    LDConfig* const current = ldstandin::lastConfig();
    ldstandin::clearJournal();
    m_sleep.release();
    paused.join();

    std::vector<std::string> fallback;
    for (const ldstandin::Call& call : ldstandin::journal()) {
        if (call.name == "LDConfigSetStreaming" ||
            call.name == "LDConfigSetPollingIntervalMillis") {
            fallback.push_back(call.name);
        }
    }
    if (GetParam().switches) {
        EXPECT_THAT(fallback,
                    ElementsAre("LDConfigSetStreaming", "LDConfigSetPollingIntervalMillis"));
        const auto view = ldstandin::configView(current);
        ASSERT_TRUE(view.has_value());
        EXPECT_FALSE(view->streaming);
    } else {
        EXPECT_THAT(fallback, ::testing::IsEmpty());
    }
    EXPECT_THAT(ldstandin::faults(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PausedFallbackTest,
    ::testing::Values(PausedFallbackRow{"LeavesTheClientRunning", DuringThePause::Nothing, true},
                      PausedFallbackRow{"ClosesTheClient", DuringThePause::Close, false},
                      PausedFallbackRow{"StartsAClientAnew", DuringThePause::CloseAndStartAnew,
                                        true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(LogRelayConcurrencyTest, ThrottledThreadsNeverRaiseTheBackoffAboveTheCap) {
    startClient(false);
    const std::size_t threads = 8;
    const std::size_t repeats = 50;
    ldstandin::emitLog(4, kConnecting);

    std::vector<std::thread> sdkThreads;
    for (std::size_t t = 0; t < threads; ++t) {
        sdkThreads.emplace_back([&] {
            for (std::size_t i = 0; i < repeats; ++i) {
                ldstandin::emitLog(4, kConnecting);
            }
        });
    }
    for (std::thread& thread : sdkThreads) {
        thread.join();
    }

    const std::vector<std::int64_t> pauses = m_sleep.pauses();
    ASSERT_EQ(pauses.size(), threads * repeats);
    std::size_t capped = 0;
    for (std::int64_t pause : pauses) {
        EXPECT_TRUE(pause == 3600 || (pause >= 1 && pause <= 2048 && (pause & (pause - 1)) == 0))
            << pause;
        capped += pause == 3600 ? 1 : 0;
    }
    // Nothing resets the back-off here, so each thread's own doublings alone bring every one of
    // its pauses from the thirteenth on to the cap.
    EXPECT_GE(capped, threads * (repeats - 12));
}

}  // namespace
