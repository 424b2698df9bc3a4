// The wrapper against the stand-in SDK's in-process flag service: real start-up, evaluation for
// the current user, change listeners, offline mode and outages, seen through the host log, the
// recorded relay pauses and the listeners.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>

#include "support/Files.h"
#include "support/WrapperTest.h"

namespace {

using nlohmann::json;
using qotest::Heard;
using qotest::keysAndStatuses;
using qotest::kPatience;
using qotest::kPatienceMillis;
using qotest::logCountContaining;
using qotest::logCountOf;
using qotest::logTexts;
using qotest::waitForHeard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

const json kData = json::parse(R"({
  "flags": {
    "beta": {"value": false, "targets": {"alice": true},
             "rules": [{"attribute": "insider", "in": [true], "value": true}]},
    "tabs": {"value": 8, "targets": {"alice": 12}},
    "ratio": {"value": 0.25, "rules": [{"attribute": "country", "in": ["DE", "AT"], "value": 0.75}]},
    "banner": {"value": "hello", "targets": {"alice": "hi alice"},
               "rules": [{"attribute": "email", "in": ["bob@example.com"], "value": "hi bob"}]},
    "theme": {"value": {"name": "light"}, "targets": {"alice": ["dark", 1]}},
    "doomed": {"value": 1}
  }
})");

// The data the stand-in SDK reads as its flag service, in a file the test edits.
class FlagService : public qotest::WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        path_ = dir_.file("flags.json");
        writeData(kData);
        ldstandin::setDataFile(path_);
        ldstandin::setDataCheckInterval(1ms);
        ldstandin::setServiceReachable(true);
    }

    // Replaced whole, so that the SDK thread never reads a half-written file.
    void writeData(const json& data) { writeText(data.dump()); }
    void writeText(const std::string& text) { dir_.replace("flags.json", text); }

    qotest::TempDir dir_;
    std::string path_;
};

struct Expected {
    bool beta;
    int tabs;
    double ratio;
    std::string banner;
    std::string theme;
};

void expectValues(Qo::LDCSDKWrapper& client, const Expected& expected) {
    bool beta = !expected.beta;
    int tabs = -1;
    double ratio = -1;
    std::string banner;
    Qo::JSONNode theme;
    EXPECT_TRUE(client.getBoolVariation("beta", beta, !expected.beta));
    EXPECT_TRUE(client.getIntVariation("tabs", tabs, -1));
    EXPECT_TRUE(client.getDoubleVariation("ratio", ratio, -1));
    EXPECT_TRUE(client.getStringVariation("banner", banner, "default"));
    EXPECT_TRUE(client.getJSONVariation("theme", theme, "null"));
    EXPECT_EQ(beta, expected.beta);
    EXPECT_EQ(tabs, expected.tabs);
    EXPECT_EQ(ratio, expected.ratio);
    EXPECT_EQ(banner, expected.banner);
    EXPECT_EQ(theme.stringify(false), expected.theme);
}

// Targets win over rules, rules over the flag's value; each rule reads its own kind of attribute.
TEST_F(FlagService, AnswersFromTheDataForEachUser) {
    struct Row {
        const char* name;
        std::string key;
        std::string attributes;
        Expected expected;
    };
    const std::vector<Row> rows = {
        {"anonymous user", "", "[]", {false, 8, 0.25, "hello", R"({"name":"light"})"}},
        {"targeted user",
         "alice",
         R"([{"COUNTRY":"DE"}])",
         {true, 12, 0.75, "hi alice", R"(["dark",1])"}},
        {"rule on the e-mail",
         "bob",
         R"([{"USER_EMAIL":"bob@example.com","isPrivate":true}])",
         {false, 8, 0.25, "hi bob", R"({"name":"light"})"}},
        {"rule on the country",
         "carol",
         R"([{"COUNTRY":"AT"}])",
         {false, 8, 0.75, "hello", R"({"name":"light"})"}},
        {"rule on a custom attribute",
         "dora",
         R"([{"custom":{"insider":true}}])",
         {true, 8, 0.25, "hello", R"({"name":"light"})"}},
        {"no rule matches",
         "erin",
         R"([{"COUNTRY":"FR"},{"custom":{"insider":false}}])",
         {false, 8, 0.25, "hello", R"({"name":"light"})"}},
    };
    Qo::LDCSDKWrapper& client = start(rows[0].key, rows[0].attributes);
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(client.resetNewUserContext(row.key, row.attributes));
        expectValues(client, row.expected);
    }
    EXPECT_EQ(logCountOf("LaunchDarkly client initialization process is finished successfully!"),
              1u);
    EXPECT_THAT(ldstandin::faults(), ElementsAre());
}

TEST_F(FlagService, UnknownKeysAndOtherTypesGiveTheDefault) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    int number = 0;
    EXPECT_TRUE(client.getIntVariation("beta", number, 41));
    EXPECT_EQ(number, 41);
    EXPECT_TRUE(client.getIntVariation("ratio", number, 42));  // not a whole number
    EXPECT_EQ(number, 42);
    double real = 0;
    EXPECT_TRUE(client.getDoubleVariation("tabs", real, 1.5));  // a whole number is a number
    EXPECT_EQ(real, 12.0);
    EXPECT_FALSE(client.isFlagEnabled("banner", false));
    EXPECT_TRUE(client.isFlagEnabled("missing", true));
    std::string text = "old";
    EXPECT_TRUE(client.getStringVariation("tabs", text, "fallback"));
    EXPECT_EQ(text, "fallback");
    Qo::JSONNode node;
    EXPECT_TRUE(client.getJSONVariation("missing", node, R"({"d":1})"));
    EXPECT_EQ(node.stringify(false), R"({"d":1})");
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
}

// Only flags whose value for the current user changed are reported, on the SDK's own thread.
TEST_F(FlagService, EditingTheDataReachesTheListenersOfChangedFlags) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    for (const char* key : {"beta", "tabs", "ratio", "doomed"})
        ASSERT_TRUE(client.registerFlagListener(key, qotest::recordingListener));

    json edited = kData;
    edited["flags"]["tabs"]["targets"]["alice"] = 20;  // alice's value changes
    edited["flags"]["beta"]["value"] = true;           // alice is targeted: hers stays true
    edited["flags"]["ratio"]["value"] = 0.25;          // the same value written again
    edited["flags"].erase("doomed");
    writeData(edited);

    auto calls = waitForHeard(2);
    EXPECT_THAT(keysAndStatuses(calls),
                UnorderedElementsAre(std::pair<std::string, int>{"tabs", 0},
                                     std::pair<std::string, int>{"doomed", 1}));
    for (const Heard& call : calls)
        EXPECT_NE(call.thread, std::this_thread::get_id());
    int tabs = 0;
    client.getIntVariation("tabs", tabs, -1);
    EXPECT_EQ(tabs, 20);
    int doomed = 0;
    client.getIntVariation("doomed", doomed, -1);
    EXPECT_EQ(doomed, -1);
}

TEST_F(FlagService, SwitchingUsersReportsTheFlagsThatDifferForTheNewUser) {
    Qo::LDCSDKWrapper& client = start("erin");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    for (const char* key : {"beta", "tabs", "ratio"})
        ASSERT_TRUE(client.registerFlagListener(key, qotest::recordingListener));

    ASSERT_TRUE(client.resetNewUserContext("alice", "[]"));
    // The new user's values are there at once, before any listener has heard of them.
    bool beta = false;
    client.getBoolVariation("beta", beta, false);
    EXPECT_TRUE(beta);
    EXPECT_THAT(keysAndStatuses(waitForHeard(2)),
                UnorderedElementsAre(std::pair<std::string, int>{"beta", 0},
                                     std::pair<std::string, int>{"tabs", 0}));
}

TEST_F(FlagService, AnInvalidDataFileKeepsTheClientWaitingUntilItIsFixed) {
    writeText("{\"flags\": {");
    ldstandin::setClientInitWaitLimit(0ms);
    Qo::LDCSDKWrapper& client = start("alice");
    EXPECT_FALSE(client.isInitialized());
    ASSERT_TRUE(
        ldstandin::waitForConnectionAttempts(ldstandin::connectionAttempts() + 2, kPatience));
    EXPECT_GE(logCountContaining("failed to parse flag data from stream"), 1u);
    writeData(kData);
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_TRUE(client.isFlagEnabled("beta", false));
}

TEST_F(FlagService, StartedOfflineAnswersDefaultsUntilOnline) {
    Qo::LDCSDKWrapper& client = start("alice", "[]", true);
    EXPECT_TRUE(client.isOffline());
    EXPECT_FALSE(client.waitForInitialization(kPatienceMillis));  // nothing to wait for
    EXPECT_FALSE(client.isFlagEnabled("beta", false));
    EXPECT_EQ(ldstandin::connectionAttempts(), 0u);

    client.setOnline();
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_FALSE(client.isOffline());
    EXPECT_TRUE(client.isFlagEnabled("beta", false));
}

TEST_F(FlagService, OfflineKeepsTheValuesItHadAndOnlineCatchesUp) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    client.setOffline();
    EXPECT_TRUE(client.isOffline());
    std::size_t attempts = ldstandin::connectionAttempts();

    json edited = kData;
    edited["flags"]["tabs"]["targets"]["alice"] = 30;
    writeData(edited);
    int tabs = 0;
    client.getIntVariation("tabs", tabs, -1);
    EXPECT_EQ(tabs, 12);

    client.setOnline();
    EXPECT_THAT(keysAndStatuses(waitForHeard(1)),
                ElementsAre(std::pair<std::string, int>{"tabs", 0}));
    client.getIntVariation("tabs", tabs, -1);
    EXPECT_EQ(tabs, 30);
    EXPECT_EQ(ldstandin::connectionAttempts(), attempts + 1);  // one reconnect, no more
}

// A service that fails before the client ever started: the stream fails, the relay switches the
// configuration to polling, the poll failures repeat and are throttled, and the client starts once
// the service answers again.
TEST_F(FlagService, OutageBeforeStartFallsBackToPollingThrottledUntilRecovery) {
    ldstandin::setOutage(ldstandin::Outage::ServiceError);
    ldstandin::setServiceReachable(false);
    ldstandin::setClientInitWaitLimit(0ms);  // the start's wait ends before the service is back
    Qo::LDCSDKWrapper& client = start("alice");
    EXPECT_FALSE(client.isInitialized());

    sleep_.waitForPauses(6);
    ldstandin::setServiceReachable(true);
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_TRUE(client.isFlagEnabled("beta", false));

    auto config = ldstandin::configView(ldstandin::lastConfig());
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->streaming);
    EXPECT_EQ(config->pollingIntervalMillis, 86400000);
    EXPECT_GE(logCountOf("LaunchDarkly: Set to polling mode"), 1u);

    // Every failed poll logged its error code; its repeated "poll failed" line was logged once,
    // and each repeat after the first paused the SDK thread once, twice as long as the last.
    std::size_t failedPolls = logCountOf("LaunchDarkly: polling request returned error code 503");
    EXPECT_EQ(logCountOf("LaunchDarkly: poll failed will retry again"), 1u);
    std::vector<std::int64_t> pauses = sleep_.pauses();
    ASSERT_EQ(pauses.size(), failedPolls - 1);
    for (std::size_t i = 0; i < pauses.size(); ++i)
        EXPECT_EQ(pauses[i],
                  std::min<std::int64_t>(std::int64_t(1) << std::min<std::size_t>(i, 12), 3600))
            << "pause " << i;

    auto texts = logTexts();
    auto fallback = std::find(texts.begin(), texts.end(), "LaunchDarkly: Set to polling mode");
    auto recovered = std::find(texts.begin(), texts.end(), "LaunchDarkly: poll succeeded");
    EXPECT_LT(fallback, recovered);
    EXPECT_EQ(logCountOf("LaunchDarkly client initialization process is finished successfully!"),
              1u);
}

// Once started, a client that loses the service keeps streaming: its reconnect attempts repeat the
// same line, which the relay throttles, and the stream resumes when the service is back.
TEST_F(FlagService, OutageAfterStartThrottlesReconnectsAndStreamingResumes) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));

    ldstandin::setOutage(ldstandin::Outage::Unreachable);
    ldstandin::setServiceReachable(false);
    sleep_.waitForPauses(5);
    std::vector<std::int64_t> pauses = sleep_.pauses();
    pauses.resize(5);
    EXPECT_THAT(pauses, ElementsAre(1, 2, 4, 8, 16));
    EXPECT_TRUE(client.isFlagEnabled("beta", false));  // the values it had
    ldstandin::setServiceReachable(true);

    json edited = kData;
    edited["flags"]["tabs"]["targets"]["alice"] = 40;
    writeData(edited);
    ASSERT_EQ(waitForHeard(1).size(), 1u);
    EXPECT_TRUE(ldstandin::configView(ldstandin::lastConfig())->streaming);
    EXPECT_EQ(logCountOf("LaunchDarkly: stream connected"), 2u);
    EXPECT_EQ(logCountOf("LaunchDarkly: Set to polling mode"), 0u);
}

TEST_F(FlagService, RefusedClientEndsItsStartWithAFailedStatus) {
    ldstandin::setOutage(ldstandin::Outage::Unauthorized);
    ldstandin::setServiceReachable(false);
    Qo::LDCSDKWrapper& client = start("alice");
    EXPECT_FALSE(client.waitForInitialization(kPatienceMillis));
    EXPECT_FALSE(client.isInitialized());
    EXPECT_EQ(
        logCountOf("LaunchDarkly client initialization process is not finished successfully!"), 1u);
    EXPECT_EQ(logCountOf("LaunchDarkly: streaming failed with unrecoverable error, giving up"), 1u);
}

// Polling asked for from the start: the first poll loads the data, and later edits wait for the
// next poll, a day away.
TEST_F(FlagService, PollingModeLoadsByPolling) {
    Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_TRUE(client.isFlagEnabled("beta", false));
    EXPECT_EQ(logCountOf("LaunchDarkly: poll succeeded"), 1u);
    EXPECT_EQ(logCountOf("LaunchDarkly: connecting to stream"), 0u);
}

// A host may exit without closing the client, while the SDK thread is busy failing, logging into
// the relay and pausing: the exit must be clean.
TEST_F(FlagService, ExitingWithTheSdkThreadStillBusyIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ldstandin::setOutage(ldstandin::Outage::Unreachable);
            Qo::LDCSDKWrapper& client = start("alice");
            ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
            ldstandin::setServiceReachable(false);
            sleep_.waitForPauses(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
