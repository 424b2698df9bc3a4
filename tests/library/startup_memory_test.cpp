// A further start when memory runs out, with a client running. Whatever allocation fails, nothing
// unwinds into the host. A start that reports failure leaves the running client and its
// configuration in the handles and leaves nothing behind in the SDK; one that reports success
// leaves the handles on the client it started and on the configuration that client runs on, so
// that option changes, proxy refreshes and the polling fallback reach the configuration in use.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>
#include <ldclientapi/ldapi.h>

#include "support/Host.h"
#include "support/TestAccess.h"
#include "support/alloc/FailingAllocations.h"

namespace {

using ::testing::IsEmpty;

struct StartRow {
    const char* name;
    std::u16string applicationType;
    std::string userKey;  // empty: the environment's anonymous user
    std::string document;
    bool polling;
};

void PrintTo(const StartRow& row, std::ostream* out) {
    *out << row.name;
}

class StartupMemoryTest : public qotest::HostTest, public ::testing::WithParamInterface<StartRow> {
protected:
    void TearDown() override {
        qotest::allocations::disarm();
        qotest::HostTest::TearDown();
    }
};

// Whether the configuration handle holds `expected`: a certificate path unique to the probe is set
// through the handle and must land on that configuration.
::testing::AssertionResult configHandleIs(Qo::LDCSDKWrapper& wrapper, LDConfig* expected,
                                          int probe) {
    const std::string folder = "/probe-" + std::to_string(probe);
    Qo::standin::setExecutablePath(folder);
    const bool set = Qo::LDCSDKWrapperTestAccess::configLDCertFile(wrapper);
    if (expected == nullptr) {
        return set ? ::testing::AssertionFailure() << "the configuration handle is not empty"
                   : ::testing::AssertionSuccess();
    }
    const auto view = ldstandin::configView(expected);
    if (!set || !view || view->certificateAuthority != folder + "/certs.pem") {
        return ::testing::AssertionFailure()
               << "the configuration handle holds another configuration than the client's";
    }
    return ::testing::AssertionSuccess();
}

// Whether the client handle holds `expected`: switching it offline and back through the handle must
// switch that client.
::testing::AssertionResult clientHandleIs(Qo::LDCSDKWrapper& wrapper, LDClient* expected) {
    if (expected == nullptr) {
        return wrapper.isLDClientReady()
                   ? ::testing::AssertionFailure() << "the client handle is not empty"
                   : ::testing::AssertionSuccess();
    }
    wrapper.setOffline();
    const bool offline = LDClientIsOffline(expected) != 0;
    wrapper.setOnline();
    const bool online = LDClientIsOffline(expected) == 0;
    if (!offline || !online) {
        return ::testing::AssertionFailure() << "the client handle holds another client";
    }
    return ::testing::AssertionSuccess();
}

// Allocations this small are left alone: the stand-in SDK's JSON library allocates that much while
// it destroys the one-element array of private attributes, and a failure there ends the process
// wherever it happens. Every text of ours that needs the heap at all takes more.
constexpr std::size_t kSmallestFailing = 17;

// Fails the n-th allocation of the start, for every n the start makes, one n per round.
TEST_P(StartupMemoryTest, AFailedStartLeavesTheRunningClientAndMakesNothing) {
    const StartRow& row = GetParam();
    if (row.polling) {
        Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    }
    auto wrapper = qotest::startedWrapper(row.applicationType);
    // The journal's own allocations would fail SDK calls that the start did not fail.
    ldstandin::setJournaling(false);
    const auto start = [&] { return wrapper->init(row.userKey, row.document, false); };
    const int rounds = [&] {
        qotest::allocations::count(kSmallestFailing);
        start();
        qotest::allocations::disarm();
        return qotest::allocations::counted();
    }();
    ASSERT_GT(rounds, 0);
    LDConfig* config = ldstandin::lastConfig();
    LDClient* client = ldstandin::lastClient();
    ASSERT_NE(client, nullptr);

    int failedStarts = 0;
    for (int failing = 1; failing <= rounds; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(rounds));
        const std::size_t tracked = ldstandin::trackedObjectCount();
        bool started = false;
        {
            qotest::allocations::Armed armed(kSmallestFailing, failing, failing);
            EXPECT_NO_THROW(started = start());
        }
        if (started) {
            config = ldstandin::lastConfig();
            client = ldstandin::lastClient();
        } else {
            ++failedStarts;
            EXPECT_EQ(ldstandin::trackedObjectCount(), tracked)
                << "a failed start left a configuration or a user behind";
        }
        EXPECT_TRUE(configHandleIs(*wrapper, config, failing));
        EXPECT_TRUE(clientHandleIs(*wrapper, client));
        if (client == nullptr) {
            // The SDK itself ran out of memory for the client: start one, so that the next round
            // again has a client running.
            ASSERT_TRUE(start());
            config = ldstandin::lastConfig();
            client = ldstandin::lastClient();
            ASSERT_NE(client, nullptr);
        }
    }
    // Without a failed start the walk would show nothing of what a failure leaves.
    EXPECT_GT(failedStarts, 0);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// Documents without JSON containers only: the JSON library allocates while it destroys a
// non-empty array or object, and a failure there ends the process wherever it happens.
const StartRow kStartRows[] = {
    {"StagingAnonymousUser", u"staging", "", "[]", false},
    {"ProductionAnonymousUserPolling", u"production", "", "[]", true},
    {"DevelopmentKeyedUserWithAnUnparsableDocument", u"dev", "user-2", "{", false},
};

INSTANTIATE_TEST_SUITE_P(Starts, StartupMemoryTest, ::testing::ValuesIn(kStartRows),
                         [](const ::testing::TestParamInfo<StartRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
