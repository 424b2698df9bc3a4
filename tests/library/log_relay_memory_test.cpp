// The relay when the memory for a copy of a line cannot be had: the line is dropped, nothing
// escapes into the SDK's thread, and the relay goes on. And the memory a huge line took: it is
// given back once shorter lines follow.
//
// This executable links the failing allocator, so that a test can make large allocations fail
// while the relay handles one line.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/Standin.h>

#include "support/Host.h"
#include "support/RecordingSleep.h"
#include "support/RelayedLog.h"
#include "support/alloc/FailingAllocations.h"

namespace {

// Allocations of at least this many bytes are counted while armed; the chosen one fails.
constexpr std::size_t kLargeAllocation = 1024 * 1024;

}  // namespace

namespace {

using qotest::pollingNotice;
using qotest::relayed;
using ::testing::ElementsAre;

const std::string kStreamingFailed = "streaming failed with recoverable error, backing off";

// Which of the large allocations made for one line fails: the relay needs two copies of it (the
// remembered line and the composed entry), whatever order it makes them in.
struct FailureRow {
    const char* name;
    int failNumber;
};

void PrintTo(const FailureRow& row, std::ostream* out) {
    *out << row.name;
}

class LogRelayMemoryTest : public qotest::HostTest,
                           public ::testing::WithParamInterface<FailureRow> {
protected:
    void TearDown() override {
        qotest::allocations::disarm();
        qotest::HostTest::TearDown();
    }

    qotest::RecordingSleep m_sleep;
};

TEST_P(LogRelayMemoryTest, DropsTheLineAndCarriesOn) {
    ldstandin::Script script;
    script.initialized = false;
    ldstandin::setScript(script);
    auto wrapper = qotest::startedWrapper();
    const LDLogCallback logger = ldstandin::installedLogger();
    ASSERT_NE(logger, nullptr);
    ldstandin::clearJournal();
    Qo::standin::clearLog();
    // Large enough that every copy of it is a large allocation; the fallback acts on it.
    const std::string line = kStreamingFailed + std::string(2 * kLargeAllocation, '.');

    qotest::allocations::arm(kLargeAllocation, GetParam().failNumber, GetParam().failNumber);
    // Straight into the relay, so that no copy of the stand-in's is counted on the way in.
    EXPECT_NO_THROW(logger(2, line.c_str()));
    qotest::allocations::disarm();
    ASSERT_GE(qotest::allocations::counted(), GetParam().failNumber)
        << "no allocation was made to fail";

    // The relay's lock is free again and it still tells lines apart.
    logger(4, "next");
    logger(4, "next");

    EXPECT_THAT(Qo::standin::logEntries(),
                ElementsAre(pollingNotice(), relayed(Qo::AppLogDetail, "next")));
    EXPECT_EQ(qotest::callsNamed("LDConfigSetStreaming").size(), 1u);
}

const FailureRow kFailureRows[] = {
    {"FirstCopy", 1},
    {"SecondCopy", 2},
};

INSTANTIATE_TEST_SUITE_P(Copies, LogRelayMemoryTest, ::testing::ValuesIn(kFailureRows),
                         [](const ::testing::TestParamInfo<FailureRow>& row) {
                             return std::string(row.param.name);
                         });

// One huge line must not cost its memory for the life of the process. Once short lines have
// followed it, the next long line has to be copied anew into both the remembered line and the
// composed one: had either kept the huge line's memory, that copy would need no allocation.
class LogRelayMemoryUseTest : public qotest::HostTest {
protected:
    void TearDown() override {
        qotest::allocations::disarm();
        qotest::HostTest::TearDown();
    }
};

TEST_F(LogRelayMemoryUseTest, AHugeLineLeavesNoMemoryBehindOnceShortLinesFollow) {
    auto wrapper = qotest::startedWrapper();
    const LDLogCallback logger = ldstandin::installedLogger();
    ASSERT_NE(logger, nullptr);
    // Counted, not kept: the host log's own copies are not the relay's.
    Qo::standin::setLogCapture(false);
    const std::size_t loggedBefore = Qo::standin::logCount();

    const std::string huge(64 * 1024 * 1024, 'h');
    logger(4, huge.c_str());
    for (int i = 0; i < 100; ++i) {
        logger(4, ("short line " + std::to_string(i)).c_str());
    }
    const std::string longLine(2 * kLargeAllocation, 'l');
    qotest::allocations::count(kLargeAllocation);
    logger(4, longLine.c_str());
    qotest::allocations::disarm();

    EXPECT_EQ(Qo::standin::logCount() - loggedBefore, 102u);
    EXPECT_EQ(qotest::allocations::counted(), 2)
        << "the remembered line or the composed one still held the huge line's memory";
}

}  // namespace
