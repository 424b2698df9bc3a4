// The stand-in SDK as an OFREP client, seen from the service's side: what it asks, with which
// headers and context, when it re-fetches, and what it sends back of what the service told it.
// A small test service records every request.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ldclientapi/Standin.h>
#include <nlohmann/json.hpp>

#include "support/netclient/NetworkTest.h"
#include "support/netclient/OfrepTestServer.h"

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
        serve(qotest::sampleData());
    }

    std::vector<RecordedRequest> bulkRequests() const {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : server_->requests())
            if (request.path == "/ofrep/v1/evaluate/flags")
                found.push_back(request);
        return found;
    }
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
    // Settled on the stream; then the change comes as an event, with its id.
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) {
        return s.openStreams() == 1 && s.notModifiedAnswers() == 1;
    }));
    server_->setData(edited);
    ASSERT_EQ(qotest::waitForHeard(1).size(), 1u);
    std::size_t bulkBefore = server_->bulkRequests();
    ASSERT_EQ(bulkRequests().back().query.count("flagConfigEtag"), 1u);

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

// ---- the event stream's framing -----------------------------------------------------------------

struct FramingRow {
    const char* name;
    // Written one after the other, each after a short while, so that they arrive apart.
    std::vector<std::string> pieces;
};

void PrintTo(const FramingRow& row, std::ostream* out) {
    *out << row.name;
}

class StreamFraming : public ClientProtocol, public ::testing::WithParamInterface<FramingRow> {
protected:
    std::atomic<bool> ended_{false};
};

// However the service ends its lines and however its bytes arrive, the client reads the event:
// it re-fetches with the event's metadata, and a reconnect resumes from the event's id.
TEST_P(StreamFraming, TheEventIsReadWhateverTheLineEndsAndPieces) {
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) {
        return s.openStreams() == 1 && s.notModifiedAnswers() == 1;
    }));
    const std::vector<std::string> pieces = GetParam().pieces;
    OfrepTestServer& server = *server_;
    std::atomic<bool>& ended = ended_;
    server_->setStreamAnswer([pieces, &server, &ended](const OfrepTestServer::Write& write) {
        for (const std::string& piece : pieces)
            if (!write(piece) || !server.pause(std::chrono::milliseconds(20)))
                return;
        // Open until the test has seen the re-fetch.
        while (!ended && write(":\n\n") && server.pause(std::chrono::milliseconds(20))) {
        }
    });
    server_->dropStreams();
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) {
        for (const RecordedRequest& request : s.requests())
            if (request.query.count("flagConfigEtag") && request.query.at("flagConfigEtag") == "e7")
                return true;
        return false;
    })) << ::testing::PrintToString(qotest::logTexts());
    server_->setStreamAnswer(nullptr);
    ended_ = true;
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) {
        for (const RecordedRequest& request : s.requests())
            if (request.lastEventId == "7")
                return true;
        return false;
    }));
    EXPECT_EQ(qotest::logCountContaining("ignoring"), 0u);
}

const std::string kEvent = R"({"type": "refetchEvaluation", "etag": "e7"})";

const FramingRow kFramingRows[] = {
    {"LineFeeds", {"id: 7\nevent: message\ndata: " + kEvent + "\n\n"}},
    {"CarriageReturnLineFeeds", {"id: 7\r\nevent: message\r\ndata: " + kEvent + "\r\n\r\n"}},
    {"CarriageReturns", {"id: 7\revent: message\rdata: " + kEvent + "\r\r"}},
    {"PairsSplitBetweenPieces", {"id: 7\r", "\ndata: " + kEvent + "\r", "\n\r", "\n"}},
    {"EveryByteApart",
     [] {
         std::vector<std::string> bytes;
         for (char c : "id: 7\ndata: " + kEvent + "\n\n")
             bytes.emplace_back(1, c);
         return bytes;
     }()},
    {"DataOverTwoLines",
     {"id: 7\ndata: {\"type\": \"refetchEvaluation\",\n", "data: \"etag\": \"e7\"}\n\n"}},
    {"ByteOrderMarkInPieces", {"\xEF\xBB", "\xBFid: 7\ndata: " + kEvent + "\n\n"}},
    {"NoBlankAfterTheColons", {"id:7\ndata:" + kEvent + "\n\n"}},
    {"CommentsBetweenTheFields",
     {": heartbeat\n\n", "id: 7\n: more\ndata: " + kEvent + "\n", ": still\n\n"}},
};
INSTANTIATE_TEST_SUITE_P(Rows, StreamFraming, ::testing::ValuesIn(kFramingRows),
                         [](const ::testing::TestParamInfo<FramingRow>& row) {
                             return row.param.name;
                         });

// ---- where the event stream is ------------------------------------------------------------------

enum class StreamAt { ThisService, Elsewhere, Nowhere };

struct LocationRow {
    const char* name;
    // The bulk answer's eventStreams; "THIS" and "OTHER" stand for the two services' URLs.
    std::string eventStreams;
    StreamAt expected;
};

void PrintTo(const LocationRow& row, std::ostream* out) {
    *out << row.name;
}

class StreamLocation : public ClientProtocol, public ::testing::WithParamInterface<LocationRow> {};

std::string substituted(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to);
    return text;
}

// The client connects to the first server-sent event stream the answer offers, in any of the
// forms it may take, and gives the client key only to a stream of the service itself. Without a
// stream it polls.
TEST_P(StreamLocation, TheClientFindsTheStreamAndGivesTheKeyOnlyToItsService) {
    const LocationRow& row = GetParam();
    OfrepTestServer other(qotest::sampleData());
    ASSERT_TRUE(other.running());
    server_->setEventStreams(json::parse(
        substituted(substituted(row.eventStreams, "THIS", server_->url()), "OTHER", other.url())));
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    if (row.expected == StreamAt::Nowhere) {
        // Once closed, the SDK thread has said what it made of the answer.
        closeWithWatchdog();
        EXPECT_EQ(
            qotest::logCountOf(
                "LaunchDarkly: the service offers no event stream: polling for changes every 30 s"),
            1u);
        EXPECT_EQ(server_->streamRequests() + other.streamRequests(), 0u);
        return;
    }
    OfrepTestServer& streaming = row.expected == StreamAt::ThisService ? *server_ : other;
    ASSERT_TRUE(streaming.waitFor([](const OfrepTestServer& s) { return s.openStreams() == 1; }));
    std::vector<RecordedRequest> streams;
    for (const RecordedRequest& request : streaming.requests())
        if (request.method == "GET")
            streams.push_back(request);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].path, "/events");
    EXPECT_EQ(streams[0].authorization,
              row.expected == StreamAt::ThisService ? "Bearer " + clientKey() : "");
    EXPECT_EQ((row.expected == StreamAt::ThisService ? other : *server_).streamRequests(), 0u);
}

const LocationRow kLocationRows[] = {
    {"AbsoluteUrl", R"([{"type": "sse", "url": "THIS/events"}])", StreamAt::ThisService},
    {"RelativeUrl", R"([{"type": "sse", "url": "/events"}])", StreamAt::ThisService},
    {"EndpointWithoutOrigin", R"([{"type": "sse", "endpoint": {"requestUri": "/events"}}])",
     StreamAt::ThisService},
    {"EndpointWithItsOrigin",
     R"([{"type": "sse", "endpoint": {"origin": "OTHER", "requestUri": "/events"}}])",
     StreamAt::Elsewhere},
    {"UrlElsewhere", R"([{"type": "sse", "url": "OTHER/events"}])", StreamAt::Elsewhere},
    {"UnknownTypesFirst",
     R"([{"type": "websocket", "url": "OTHER/events"}, {"type": "sse", "url": "THIS/events"}])",
     StreamAt::ThisService},
    {"NoWebUrl", R"([{"type": "sse", "url": "file:///etc/passwd"}])", StreamAt::Nowhere},
    {"None", R"([])", StreamAt::Nowhere},
};
INSTANTIATE_TEST_SUITE_P(Rows, StreamLocation, ::testing::ValuesIn(kLocationRows),
                         [](const ::testing::TestParamInfo<LocationRow>& row) {
                             return row.param.name;
                         });

// ---- Retry-After ----

enum class Held { Back, NotBack };

struct RetryAfterRow {
    const char* name;
    // The header's value: seconds, or an HTTP date this many seconds from now when it holds
    // "DATE+N" or "DATE-N"; none when empty.
    std::string value;
    Held held;
};

void PrintTo(const RetryAfterRow& row, std::ostream* out) {
    *out << row.name;
}

std::string retryAfterText(const std::string& value) {
    if (value.rfind("DATE", 0) != 0)
        return value;
    std::time_t when = std::time(nullptr) + std::stol(value.substr(4));
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

class RetryAfter : public ClientProtocol, public ::testing::WithParamInterface<RetryAfterRow> {};

// A service that answers 429 may say how long to stay away: the next attempt waits that long (an
// hour at the most) instead of the SDK's short retry delay, and a close cuts the wait short. A
// value that says nothing usable leaves the retry delay as it is.
TEST_P(RetryAfter, A429sRetryAfterHoldsTheNextAttemptBack) {
    const RetryAfterRow& row = GetParam();
    const std::string header = retryAfterText(row.value);
    server_->setBulkAnswer([header](const httplib::Request&, httplib::Response& response) {
        response.status = 429;
        if (!header.empty())
            response.set_header("Retry-After", header);
    });
    ldstandin::setClientInitWaitLimit(std::chrono::milliseconds(0));
    const std::size_t before = ldstandin::connectionAttempts();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) { return s.bulkRequests() >= 1; }));
    if (row.held == Held::Back) {
        // The retry delay is 1 ms here: without the wait, dozens of attempts would come.
        EXPECT_FALSE(
            ldstandin::waitForConnectionAttempts(before + 2, std::chrono::milliseconds(500)));
        EXPECT_EQ(server_->bulkRequests(), 1u);
    } else {
        EXPECT_TRUE(ldstandin::waitForConnectionAttempts(before + 3, qotest::kPatience));
    }
    EXPECT_FALSE(client.isInitialized());
    // The fixture's close must return although an hour's wait may be under way.
}

const RetryAfterRow kRetryAfterRows[] = {
    {"Seconds", "3600", Held::Back},
    {"HttpDate", "DATE+3600", Held::Back},
    {"BeyondAnHour", "99999999999", Held::Back},
    {"Zero", "0", Held::NotBack},
    {"DateInThePast", "DATE-3600", Held::NotBack},
    {"Unreadable", "soon", Held::NotBack},
    {"None", "", Held::NotBack},
};
INSTANTIATE_TEST_SUITE_P(Rows, RetryAfter, ::testing::ValuesIn(kRetryAfterRows),
                         [](const ::testing::TestParamInfo<RetryAfterRow>& row) {
                             return row.param.name;
                         });

}  // namespace
