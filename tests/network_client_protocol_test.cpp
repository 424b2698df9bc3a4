// The stand-in SDK as an OFREP client, seen from the service's side: what it asks, with which
// headers and context, when it re-fetches, and what it sends back of what the service told it.
// A small test service records every request.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ldclientapi/Standin.h>
#include <nlohmann/json.hpp>

#include "netclient/NetworkTest.h"
#include "netclient/OfrepTestServer.h"

namespace {

using nlohmann::json;
using qotest::kPatienceMillis;
using qotest::OfrepTestServer;
using qotest::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::Pair;

class ClientProtocol : public qotest::NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        server_ = std::make_unique<OfrepTestServer>(qotest::sampleData());
        ASSERT_TRUE(server_->running());
        ldstandin::setServiceUrl(server_->url());
    }
    void TearDown() override {
        NetworkTest::TearDown();
        server_.reset();
    }

    std::vector<RecordedRequest> bulkRequests() const {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : server_->requests())
            if (request.path == "/ofrep/v1/evaluate/flags")
                found.push_back(request);
        return found;
    }

    std::unique_ptr<OfrepTestServer> server_;
};

TEST_F(ClientProtocol, FirstFetchThenAChangeOnTheStreamReachesTheListener) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) { return s.openStreams() == 1; }));

    json edited = qotest::sampleData();
    edited["flags"]["tabs"]["targets"]["alice"] = 20;
    server_->setData(edited);
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(1)), ElementsAre(Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 20);
    EXPECT_EQ(qotest::logCountOf("LaunchDarkly: stream connected"), 1u);
    EXPECT_EQ(
        qotest::logCountOf("LaunchDarkly client initialization process is finished successfully!"),
        1u);
}

// The key is a bearer token of every request to the service, and appears in no URL. (The fixture
// checks at its end that no log line, alert or journal entry holds it.)
TEST_F(ClientProtocol, TheClientKeyTravelsInTheAuthorizationHeaderOnly) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) { return s.openStreams() == 1; }));
    std::vector<RecordedRequest> requests = server_->requests();
    ASSERT_GE(requests.size(), 2u);
    for (const RecordedRequest& request : requests) {
        SCOPED_TRACE(request.method + " " + request.path);
        EXPECT_EQ(request.authorization, "Bearer " + clientKey());
        EXPECT_EQ(request.path.find(clientKey()), std::string::npos);
        for (const auto& [name, value] : request.query)
            EXPECT_EQ(value.find(clientKey()), std::string::npos) << name;
        EXPECT_EQ(request.body.dump().find(clientKey()), std::string::npos);
    }
    EXPECT_EQ(requests.front().method, "POST");
    EXPECT_EQ(requests.at(1).method, "GET");
    EXPECT_EQ(requests.at(1).path, "/events");
}

// The user's key is the targeting key; e-mail, country, the anonymous mark and each custom
// attribute stand flat beside it, the user's own attributes winning over custom ones of their name.
TEST_F(ClientProtocol, TheContextCarriesTheUserFlat) {
    Qo::LDCSDKWrapper& client =
        start("bob", R"([{"USER_EMAIL":"bob@example.com"},{"COUNTRY":"DE"},)"
                     R"({"custom":{"insider":true,"plan":"pro","email":"spoof"}}])");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    std::vector<RecordedRequest> requests = bulkRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().body, json::parse(R"({"context": {
        "targetingKey": "bob", "email": "bob@example.com", "country": "DE", "anonymous": false,
        "insider": true, "plan": "pro"}})"));
    // The service evaluated that context: a rule on the custom attribute, one on the e-mail.
    EXPECT_TRUE(client.isFlagEnabled("beta", false));
    std::string banner;
    client.getStringVariation("banner", banner, "");
    EXPECT_EQ(banner, "hi bob");
}

// Once connected, and on each notification, the client asks again with the ETag of the values it
// holds; the notification's own ETag goes along as metadata of that one re-fetch.
TEST_F(ClientProtocol, ReFetchesAfterConnectingAndOnNotificationsWithTheETag) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    // The re-fetch after the stream connected finds nothing new.
    ASSERT_TRUE(
        server_->waitFor([](const OfrepTestServer& s) { return s.notModifiedAnswers() >= 1; }));
    json edited = qotest::sampleData();
    edited["flags"]["tabs"]["targets"]["alice"] = 20;
    server_->setData(edited);
    ASSERT_EQ(qotest::waitForHeard(1).size(), 1u);

    std::vector<RecordedRequest> requests = bulkRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].ifNoneMatch, "");
    EXPECT_TRUE(requests[0].query.empty());
    EXPECT_EQ(requests[1].ifNoneMatch, "\"v1\"");
    EXPECT_TRUE(requests[1].query.empty());
    EXPECT_EQ(requests[2].ifNoneMatch, "\"v1\"");
    EXPECT_THAT(requests[2].query, ElementsAre(Pair("flagConfigEtag", "\"v2\"")));
    EXPECT_EQ(server_->notModifiedAnswers(), 1u);
}

// Notifications of other kinds, and events that are no notification, change nothing.
TEST_F(ClientProtocol, OtherEventsAreIgnored) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(
        server_->waitFor([](const OfrepTestServer& s) { return s.notModifiedAnswers() >= 1; }));
    std::size_t before = server_->bulkRequests();
    server_->notify("event: message\ndata: {\"type\":\"fullConfig\",\"flags\":[]}\n\n");
    server_->notify("data: not json\n\n");
    server_->notify("event: refetchEvaluation\ndata: {\"kind\":\"refetchEvaluation\"}\n\n");
    // One that counts, last: once it was answered, the others were read before it.
    server_->notify("data: {\"type\":\"refetchEvaluation\"}\n\n");
    ASSERT_TRUE(
        server_->waitFor([&](const OfrepTestServer& s) { return s.notModifiedAnswers() >= 2; }));
    EXPECT_EQ(server_->bulkRequests(), before + 1);
    EXPECT_EQ(
        qotest::logCountOf("LaunchDarkly: ignoring a stream event of unknown type \"fullConfig\""),
        1u);
    EXPECT_EQ(
        qotest::logCountOf("LaunchDarkly: ignoring a stream event that is no change notification"),
        1u);  // twice, the relay dropped the repeat
}

// A stream that ends is opened again with the last event id, and the client asks what it missed.
TEST_F(ClientProtocol, AReconnectResumesFromTheLastEventIdAndReFetches) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    json edited = qotest::sampleData();
    edited["flags"]["tabs"]["targets"]["alice"] = 20;
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) { return s.openStreams() == 1; }));
    server_->setData(edited);
    ASSERT_EQ(qotest::waitForHeard(1).size(), 1u);
    std::size_t bulkBefore = server_->bulkRequests();

    server_->dropStreams();
    ASSERT_TRUE(server_->waitFor([&](const OfrepTestServer& s) {
        return s.streamRequests() >= 2 && s.bulkRequests() >= bulkBefore + 2;
    }));
    std::vector<RecordedRequest> streams;
    for (const RecordedRequest& request : server_->requests())
        if (request.path == "/events")
            streams.push_back(request);
    ASSERT_GE(streams.size(), 2u);
    EXPECT_EQ(streams[0].lastEventId, "");
    EXPECT_EQ(streams[1].lastEventId, "2");
    EXPECT_EQ(qotest::logCountOf("LaunchDarkly: stream closed by the service, reconnecting"), 1u);
}

// An ETag answers for one context: the first request for a new user carries none.
TEST_F(ClientProtocol, IdentifyFetchesForTheNewUserWithoutTheOldETag) {
    Qo::LDCSDKWrapper& client = start("erin");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    for (const char* key : {"beta", "tabs", "banner"})
        ASSERT_TRUE(client.registerFlagListener(key, qotest::recordingListener));
    ASSERT_TRUE(
        server_->waitFor([](const OfrepTestServer& s) { return s.notModifiedAnswers() >= 1; }));

    ASSERT_TRUE(client.resetNewUserContext("alice", "[]"));
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(3)),
                ElementsAre(Pair("banner", 0), Pair("beta", 0), Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    std::vector<RecordedRequest> requests = bulkRequests();
    ASSERT_GE(requests.size(), 3u);
    const RecordedRequest& forAlice = requests.back();
    EXPECT_EQ(forAlice.body["context"]["targetingKey"], "alice");
    EXPECT_EQ(forAlice.ifNoneMatch, "");
}

// With streaming off, the client asks at every polling interval, with the ETag, and opens no
// stream.
TEST_F(ClientProtocol, PollingAsksAgainEachIntervalWithIfNoneMatch) {
    Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_EQ(qotest::logCountOf("LaunchDarkly: poll succeeded"), 1u);
    // The wrapper asked for a day between polls; a test cannot wait that long.
    LDConfigSetPollingIntervalMillis(ldstandin::lastConfig(), 1);
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    // The poll waiting out the day learns of the new interval only from the next identify.
    ASSERT_TRUE(client.resetNewUserContext("alice", "[]"));
    ASSERT_TRUE(
        server_->waitFor([](const OfrepTestServer& s) { return s.notModifiedAnswers() >= 3; }));

    json edited = qotest::sampleData();
    edited["flags"]["tabs"]["targets"]["alice"] = 20;
    server_->setData(edited);
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(1)), ElementsAre(Pair("tabs", 0)));
    EXPECT_EQ(server_->streamRequests(), 0u);
    for (const RecordedRequest& request : bulkRequests()) {
        if (!request.ifNoneMatch.empty()) {
            EXPECT_THAT(request.ifNoneMatch, ::testing::AnyOf("\"v1\"", "\"v2\""));
        }
    }
    EXPECT_EQ(qotest::logCountOf("LaunchDarkly: connecting to stream"), 0u);
}

}  // namespace
