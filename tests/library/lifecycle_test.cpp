// The client handles and the controls around them: queries, offline and online, the initialization
// wait, close, the need-reset flag and the status callback.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/Host.h"
#include "support/TestAccess.h"
#include "support/WrapperTest.h"

namespace {

using Qo::LDCSDKWrapper;
using Qo::LDCSDKWrapperTestAccess;
using qotest::call;
using qotest::HostTest;
using qotest::quoted;
using qotest::resultOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the wrapper's lifecycle calls against a scripted SDK and checks both the answers and the
// exact SDK calls recorded in the journal. Tests with a client mostly start a wrapper, note the
// handle that LDClientInit returned, clear the journal, act, and compare what was recorded after
// that. The client and configuration handles are shared between wrapper objects, so closing or
// starting through one changes what the others see, while the need-reset flag and the subscription
// belong to a single object. A script or data file has to be in place before the wrapper starts,
// because starting is what creates the client.
class LifecycleTest : public HostTest {};

TEST_F(LifecycleTest, WithoutAClientEveryQueryIsFalseAndTheSdkIsNeverCalled) {
    auto wrapper = qotest::idleWrapper();

    EXPECT_FALSE(wrapper->isLDClientReady());
    EXPECT_FALSE(wrapper->isInitialized());
    EXPECT_FALSE(wrapper->isOffline());
    // The waits run from zero to the top of the unsigned range, so that no length of wait gets
    // past the missing client and into the SDK.
    for (std::uint32_t wait : {0u, 1000u, 60000u, std::numeric_limits<std::uint32_t>::max()}) {
        EXPECT_FALSE(wrapper->waitForInitialization(wait)) << wait;
    }
    wrapper->setOffline();
    wrapper->setOnline();
    wrapper->close();
    // The second close checks that closing is repeatable even when there was never anything to
    // close.
    wrapper->close();

    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// One status handed to the callback and the exact log text it must produce; the name becomes the
// suffix of the generated test.
struct CallbackRow {
    const char* name;
    int status;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure output
// instead of its raw bytes.
void PrintTo(const CallbackRow& row, std::ostream* out) {
    *out << row.name;
}

class InitCallbackTest : public HostTest, public ::testing::WithParamInterface<CallbackRow> {};

// Both outcomes are notices: the unsuccessful one must not surface as an error.
TEST_P(InitCallbackTest, LogsTheOutcomeAsANotice) {
    LDCSDKWrapperTestAccess::initLDCallback(GetParam().status);

    const auto entries = Qo::standin::logEntries();
    // Fatal on purpose: the checks below index the first entry, which would be out of bounds with
    // an empty log.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, Qo::AppLogNotice);
    EXPECT_TRUE(entries[0].extended);
    EXPECT_FALSE(entries[0].wide);
    EXPECT_EQ(entries[0].text, GetParam().text);
    EXPECT_EQ(entries[0].function, "Qo::LDCSDKWrapper::initLDCallback");
    // The line is only required to be set, so moving code around in the wrapper's source does not
    // break this test.
    EXPECT_GT(entries[0].line, 0u);
    EXPECT_THAT(ldstandin::journal(), IsEmpty());
}

const char kNotFinished[] =
    "LaunchDarkly client initialization process is not finished successfully!";
const char kFinished[] = "LaunchDarkly client initialization process is finished successfully!";

// Zero alone means unsuccessful. The negative rows pin the test as "not zero" rather than "greater
// than zero": -1 and the smallest int both log the finished text.
INSTANTIATE_TEST_SUITE_P(
    Statuses, InitCallbackTest,
    ::testing::Values(CallbackRow{"Zero", 0, kNotFinished}, CallbackRow{"One", 1, kFinished},
                      CallbackRow{"Two", 2, kFinished}, CallbackRow{"MinusOne", -1, kFinished},
                      CallbackRow{"IntMin", std::numeric_limits<int>::min(), kFinished}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(LifecycleTest, EachObjectKeepsItsOwnNeedResetFlag) {
    auto first = qotest::idleWrapper();
    auto second = qotest::idleWrapper();
    EXPECT_FALSE(first->isNeedResetUser());
    EXPECT_FALSE(second->isNeedResetUser());

    // The overload with an argument sets the flag and the one without reads it.
    first->isNeedResetUser(true);
    EXPECT_TRUE(first->isNeedResetUser());
    EXPECT_FALSE(second->isNeedResetUser());

    // Created while the first object's flag is still true, so a flag kept in shared state would
    // show up here as true.
    auto third = qotest::idleWrapper();
    EXPECT_FALSE(third->isNeedResetUser());

    first->isNeedResetUser(false);
    EXPECT_FALSE(first->isNeedResetUser());
}

// ---- with a client ------------------------------------------------------------------------------

struct WaitRow {
    const char* name;
    std::uint32_t asked;
    // The milliseconds the SDK must receive, which is the larger of the asked value and 1000: 999
    // becomes 1000, while 1001 goes through as 1001.
    std::uint32_t passed;
};

void PrintTo(const WaitRow& row, std::ostream* out) {
    *out << row.name;
}

class WaitFloorTest : public HostTest, public ::testing::WithParamInterface<WaitRow> {};

// A floor and no ceiling, compared unsigned: the top of the range is a long wait, not a negative.
TEST_P(WaitFloorTest, PassesTheWaitWithItsFloor) {
    auto wrapper = qotest::startedWrapper();
    // The handle is noted before the journal is cleared, because the LDClientInit call is among
    // the entries being dropped.
    const std::string client = resultOf("LDClientInit");
    ldstandin::clearJournal();

    EXPECT_TRUE(wrapper->waitForInitialization(GetParam().asked));

    // ElementsAre matches the whole journal, so a second wait or any other extra SDK call fails
    // the test too.
    EXPECT_THAT(
        ldstandin::journal(),
        ElementsAre(call("LDClientAwaitInitialized", {client, std::to_string(GetParam().passed)})));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitFloorTest,
    ::testing::Values(WaitRow{"Zero", 0, 1000}, WaitRow{"JustBelowTheFloor", 999, 1000},
                      WaitRow{"TheFloor", 1000, 1000}, WaitRow{"JustAboveTheFloor", 1001, 1001},
                      WaitRow{"AMinuteAboveTheStartUpWait", 60000, 60000},
                      WaitRow{"TopOfTheRange", std::numeric_limits<std::uint32_t>::max(),
                              std::numeric_limits<std::uint32_t>::max()}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(LifecycleTest, QueriesForwardTheSdksAnswers) {
    ldstandin::Script script;
    // Set before the wrapper starts, so that the client is uninitialized from the beginning.
    script.initialized = false;
    ldstandin::setScript(script);
    auto wrapper = qotest::startedWrapper();
    const std::string client = resultOf("LDClientInit");
    ldstandin::clearJournal();

    // A client that has not initialized is still a client: ready, yet not initialized.
    EXPECT_TRUE(wrapper->isLDClientReady());
    EXPECT_FALSE(wrapper->isInitialized());
    EXPECT_FALSE(wrapper->waitForInitialization(0));
    EXPECT_FALSE(wrapper->isOffline());
    wrapper->setOffline();
    EXPECT_TRUE(wrapper->isOffline());
    wrapper->setOnline();
    EXPECT_FALSE(wrapper->isOffline());

    // The list starts with LDClientIsInitialized although isLDClientReady was asked first:
    // readiness is answered without an SDK call. The wait of 0 appears as "1000", the floor at
    // work.
    EXPECT_THAT(
        ldstandin::journal(),
        ElementsAre(call("LDClientIsInitialized", {client}),
                    call("LDClientAwaitInitialized", {client, "1000"}),
                    call("LDClientIsOffline", {client}), call("LDClientSetOffline", {client}),
                    call("LDClientIsOffline", {client}), call("LDClientSetOnline", {client}),
                    call("LDClientIsOffline", {client})));
}

TEST_F(LifecycleTest, AnInitializedClientReportsSo) {
    auto wrapper = qotest::startedWrapper();
    EXPECT_TRUE(wrapper->isInitialized());
    EXPECT_TRUE(wrapper->waitForInitialization(5000));
}

TEST_F(LifecycleTest, CloseClosesOnceAndEmptiesBothHandles) {
    auto wrapper = qotest::startedWrapper();
    const std::string client = resultOf("LDClientInit");
    ldstandin::clearJournal();
    // Taken after the start, which may have asked for the proxy itself; only the difference from
    // here on matters.
    const auto asked = Qo::standin::proxyQueries().size();

    wrapper->close();
    EXPECT_FALSE(wrapper->isLDClientReady());
    // The configuration went too: nothing is set on it any more.
    EXPECT_FALSE(wrapper->updateLDConfigProxyURI());
    wrapper->close();
    EXPECT_FALSE(wrapper->isInitialized());
    EXPECT_FALSE(wrapper->waitForInitialization(1000));

    // A single entry covers the whole sequence: the second close and both queries after it find an
    // empty handle and never reach the SDK.
    EXPECT_THAT(ldstandin::journal(), ElementsAre(call("LDClientClose", {client})));
    // An unchanged count shows that updateLDConfigProxyURI gave up before it even asked for the
    // proxy.
    EXPECT_EQ(Qo::standin::proxyQueries().size(), asked);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

TEST_F(LifecycleTest, AfterCloseANewWrapperStartsAFreshClient) {
    auto first = qotest::startedWrapper();
    const std::string oldClient = resultOf("LDClientInit");
    first->close();
    ldstandin::clearJournal();

    auto second = qotest::startedWrapper();
    const std::string newClient = resultOf("LDClientInit");
    EXPECT_NE(newClient, oldClient);
    // The first wrapper was closed, yet it is ready again: it sees the client the second one
    // started, because the handle is shared.
    EXPECT_TRUE(first->isLDClientReady());
    EXPECT_TRUE(second->isInitialized());
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

TEST_F(LifecycleTest, TwoWrappersShareTheOneClient) {
    auto first = qotest::startedWrapper();
    auto second = qotest::startedWrapper();
    // The second start replaced the first client without closing it.
    EXPECT_THAT(qotest::callsNamed("LDClientClose"), IsEmpty());
    // Two LDClientInit calls are recorded by now; the last one returned the handle that both
    // wrappers use.
    const std::string client = qotest::callsNamed("LDClientInit").back().result;
    ldstandin::clearJournal();

    first->setOffline();
    EXPECT_TRUE(second->isOffline());
    second->setOnline();
    EXPECT_FALSE(first->isOffline());
    second->close();
    EXPECT_FALSE(first->isLDClientReady());
    // The second wrapper's close already emptied the shared handle, so this one adds nothing and
    // the journal ends with one LDClientClose.
    first->close();

    EXPECT_THAT(
        ldstandin::journal(),
        ElementsAre(call("LDClientSetOffline", {client}), call("LDClientIsOffline", {client}),
                    call("LDClientSetOnline", {client}), call("LDClientIsOffline", {client}),
                    call("LDClientClose", {client})));
}

TEST_F(LifecycleTest, DestroyingOneWrapperLeavesTheClientToTheOther) {
    auto first = qotest::startedWrapper();
    auto second = qotest::startedWrapper();
    ldstandin::clearJournal();

    // Destruction is not a close: it takes away this object's own subscription and leaves the
    // shared client running, as the empty journal and the single remaining subscriber show.
    second.reset();

    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_TRUE(first->isLDClientReady());
    EXPECT_TRUE(first->isInitialized());
    EXPECT_TRUE(Qo::standin::isSubscribed(first.get()));
    EXPECT_EQ(Qo::standin::subscriberCount(), 1u);
}

TEST_F(LifecycleTest, WithoutAStartedClientCloseKeepsTheConfiguration) {
    ldstandin::Script script;
    // Client creation fails after the configuration was made, which leaves a configuration handle
    // without a client.
    script.clientInitReturnsNull = true;
    ldstandin::setScript(script);
    qotest::setApplicationType(u"staging");
    LDCSDKWrapper wrapper("", "[]", false);
    const std::string config = resultOf("LDConfigNew");
    ldstandin::clearJournal();

    // Without a client, close returns early and keeps the configuration handle, unlike the close
    // of a started client, which empties both.
    wrapper.close();
    EXPECT_THAT(ldstandin::journal(), IsEmpty());

    // The configuration is still there to be set.
    Qo::standin::setProxyServer("http://proxy.test:3128");
    EXPECT_TRUE(wrapper.updateLDConfigProxyURI());
    EXPECT_THAT(
        ldstandin::journal(),
        ElementsAre(call("LDConfigSetProxyURI", {config, quoted("http://proxy.test:3128")})));
}

// Nothing sets this back, so the totals below are cumulative: 1 from the first client, still 1
// after the unheard change, then 2.
std::atomic<int> g_themeCalls{0};

void countingListener(const char*, int) {
    ++g_themeCalls;
}

// Listeners stay with the client they were registered with; a host that starts a client anew
// registers them again.
TEST_F(LifecycleTest, AClientStartedAnewHasNoneOfTheEarlierListeners) {
    auto first = qotest::startedWrapper();
    ASSERT_TRUE(first->registerFlagListener("theme", &countingListener));
    ldstandin::emitFlagChange("theme", 0);
    ASSERT_EQ(g_themeCalls.load(), 1);
    first->close();

    auto second = qotest::startedWrapper();
    // The new client has no listener yet, so this change must go uncounted; had the registration
    // carried over, the total would already be 2 here.
    ldstandin::emitFlagChange("theme", 0);
    EXPECT_EQ(g_themeCalls.load(), 1);
    ASSERT_TRUE(second->registerFlagListener("theme", &countingListener));
    ldstandin::emitFlagChange("theme", 1);
    EXPECT_EQ(g_themeCalls.load(), 2);
}

// ---- with a flag service ------------------------------------------------------------------------

// Values per user come from a flag service only: here the stand-in's in-process one, on a file.
class LifecycleWithFlagsTest : public qotest::WrapperTest {
protected:
    void SetUp() override {
        qotest::WrapperTest::SetUp();
        // Alice and bob each get a value that differs from the flag's plain "hello" and from the
        // caller's "default", so one read tells which user the client serves.
        ldstandin::setDataFile(dir_.write("flags.json", R"({"flags": {"greeting": {
            "value": "hello", "targets": {"alice": "hi alice", "bob": "hi bob"}}}})"));
    }

    static std::string greeting(LDCSDKWrapper& wrapper) {
        // The seed matches none of the possible answers, so an output that was never written
        // cannot pass for a flag value or the default.
        std::string value = "unread";
        EXPECT_TRUE(wrapper.getStringVariation("greeting", value, "default"));
        return value;
    }

    qotest::TempDir dir_;
};

// Every object reaches the one client, and each construction starts it anew for its own user.
TEST_F(LifecycleWithFlagsTest, ASecondObjectForAnotherUserServesItsUserToEveryObject) {
    LDCSDKWrapper& first = start("alice");
    // Waiting first matters: a read before the client has its flags could return the default
    // instead of the user's value.
    ASSERT_TRUE(first.waitForInitialization(qotest::kPatienceMillis));
    EXPECT_EQ(greeting(first), "hi alice");

    LDCSDKWrapper second("bob", "[]", false);
    ASSERT_TRUE(second.waitForInitialization(qotest::kPatienceMillis));

    EXPECT_EQ(qotest::callsNamed("LDClientInit").size(), 2u);
    EXPECT_THAT(qotest::callsNamed("LDClientClose"), IsEmpty());
    // The first object was built for alice but now reads bob's value, since the second
    // construction replaced the client they share.
    EXPECT_EQ(greeting(first), "hi bob");
    EXPECT_EQ(greeting(second), "hi bob");
}

}  // namespace
