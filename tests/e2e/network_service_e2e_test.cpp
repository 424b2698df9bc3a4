// The wrapper, the stand-in SDK in network mode and qo-flag-service, end to end over loopback:
// each test starts its own service on a free port, changes and breaks it through its admin API,
// and watches the listeners, the host log and the relay's recorded pauses.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Standin.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>
#include <nlohmann/json.hpp>

#include "flagdata/Evaluator.h"
#include "ofrep/ClientRules.h"
#include "support/ChildProcess.h"
#include "support/FlagService.h"
#include "support/HttpClient.h"
#include "support/netclient/NetworkTest.h"

namespace {

using nlohmann::json;
using qotest::FlagService;
using qotest::kPatienceMillis;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using namespace std::chrono_literals;

constexpr const char* kNotFinished =
    "LaunchDarkly client initialization process is not finished successfully!";
constexpr const char* kFinished =
    "LaunchDarkly client initialization process is finished successfully!";

class ServiceEndToEnd : public qotest::NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        dataFile_ = dir_.write("flags.json", qotest::sampleData().dump());
    }
    void TearDown() override {
        NetworkTest::TearDown();
        service_.reset();
    }

    // Starts the service, accepting `key` (the client's own by default), and points the SDK at it.
    void startService(std::string key = "", int port = 0) {
        service_ = std::make_unique<FlagService>(FlagService::Config()
                                                     .data(dataFile_)
                                                     .clientKey(key.empty() ? clientKey() : key)
                                                     .port(port));
        ASSERT_TRUE(service_->running()) << service_->firstLine();
        serviceUrl_ = service_->url();
        ldstandin::setServiceUrl(serviceUrl_);
    }

    qotest::HttpResponse admin(const std::string& method, const std::string& path,
                               const json& body) {
        qotest::HttpRequest request;
        request.method = method;
        request.url = serviceUrl_ + path;
        request.body = body.dump();
        request.headers = {"Content-Type: application/json"};
        return qotest::httpRequest(request);
    }
    void putFlag(const std::string& key, const json& definition) {
        EXPECT_LT(admin("PUT", "/admin/flags/" + key, definition).status, 300);
    }
    void stageOutage(const json& outage) {
        EXPECT_EQ(admin("POST", "/admin/outage", outage).status, 200);
    }

    qotest::TempDir dir_;
    std::string dataFile_;
    std::unique_ptr<FlagService> service_;
    std::string serviceUrl_;
};

json tabsFor(int alice) {
    return {{"value", 8}, {"targets", {{"alice", alice}}}};
}

TEST_F(ServiceEndToEnd, TheFirstFetchAndAnAdminChangeOnTheStreamReachTheListener) {
    startService();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    EXPECT_TRUE(client.isFlagEnabled("beta", false));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    ASSERT_TRUE(service_->waitForLog("200 stream"));

    putFlag("tabs", tabsFor(20));
    std::vector<qotest::Heard> heard = qotest::waitForHeard(1);
    EXPECT_THAT(qotest::keysAndStatuses(heard), ElementsAre(Pair("tabs", 0)));
    EXPECT_NE(heard.at(0).thread, std::this_thread::get_id());
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 20);
    EXPECT_EQ(qotest::logCountOf(kFinished), 1u);
    EXPECT_EQ(qotest::logCountOf("LaunchDarkly: stream connected"), 1u);
}

// The most re-fetches the client's pacing lets start within `elapsed`, however the notifications
// of a burst fall: after a change that came on its own, one start for each doubling of the
// spacing up to the longest; then one a longest spacing apart, and a new ramp only after a
// longest spacing without a notification.
std::size_t mostPacedRefetches(std::chrono::steady_clock::duration elapsed) {
    std::size_t startsPerRamp = 1;
    ofrep::Millis ramp = ofrep::kLongestRefetchSpacing;
    for (ofrep::Millis spacing = ofrep::kFirstRefetchSpacing;
         spacing < ofrep::kLongestRefetchSpacing; spacing *= 2) {
        ++startsPerRamp;
        ramp += spacing;
    }
    return startsPerRamp * static_cast<std::size_t>(elapsed / ramp + 1);
}

// Admin changes one after the other are a burst: the client spaces its re-fetches rather than
// asking once per notification, and still ends on the last values. How many changes reach it
// before each re-fetch depends on how fast this machine is, so the re-fetches are held to what
// the pacing allows in the time the burst took.
TEST_F(ServiceEndToEnd, ABurstOfChangesIsAnsweredByFewReFetchesAndEndsOnTheLastValues) {
    startService();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(service_->waitForLog("200 stream"));
    const std::string bulk = "POST /ofrep/v1/evaluate/flags ";
    // The re-fetch after the stream connected.
    ASSERT_TRUE(service_->waitForLog(bulk + "304"));
    const std::size_t before = qotest::ChildProcess::countOf(service_->log(), bulk);

    // From a few threads at once, so that the changes come close together even on a slow
    // machine; the last one is made after all the others.
    constexpr int kChanges = 100;
    constexpr int kSenders = 4;
    const auto burstBegan = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender)
        senders.emplace_back([&, sender] {
            for (int i = 1 + sender; i < kChanges; i += kSenders)
                putFlag("tabs", tabsFor(100 + i));
        });
    for (std::thread& thread : senders)
        thread.join();
    putFlag("tabs", tabsFor(100 + kChanges));
    const auto deadline = std::chrono::steady_clock::now() + qotest::kPatience;
    while (qotest::intFlag(client, "tabs") != 100 + kChanges &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(qotest::intFlag(client, "tabs"), 100 + kChanges);
    const auto elapsed = std::chrono::steady_clock::now() - burstBegan;
    // Besides those, the notification of the last change may come after the re-fetch that
    // brought it, and ask once more.
    const std::size_t refetches = qotest::ChildProcess::countOf(service_->log(), bulk) - before;
    EXPECT_LE(refetches, mostPacedRefetches(elapsed) + 1)
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

// A value `levels` deep: arrays within arrays around a number.
json nestedValue(int levels) {
    json value = 1;
    for (int i = 0; i < levels; ++i)
        value = json::array({std::move(value)});
    return value;
}

// Whatever the service takes, from its data file or its admin API, its answers stay ones the
// client reads: the deepest value it accepts reaches a starting and a running client; one level
// deeper is refused (the flag alone from the file, the request from the admin API) and the client
// goes on hearing every other change.
TEST_F(ServiceEndToEnd, TheDeepestValueTheServiceTakesReachesTheClientAndOneDeeperIsRefused) {
    const int deepest = flagdata::kMaxValueDepth;
    json data = qotest::sampleData();
    data["flags"]["deepest"] = {{"value", 0}, {"targets", {{"alice", nestedValue(deepest)}}}};
    data["flags"]["deeper"] = {{"value", nestedValue(deepest + 1)}};
    dataFile_ = dir_.write("flags.json", data.dump());
    startService();
    ASSERT_TRUE(service_->waitForLog("flag \"deeper\": \"value\" is nested deeper than 509"));

    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    EXPECT_EQ(qotest::intFlag(client, "deeper"), -1);
    for (const char* key : {"tabs", "put"})
        ASSERT_TRUE(client.registerFlagListener(key, qotest::recordingListener));
    ASSERT_TRUE(service_->waitForLog("200 stream"));

    // A bare value, and one inside a definition, the deepest shapes a request can take.
    for (const json& body : {nestedValue(deepest + 1), json{{"value", nestedValue(deepest + 1)}}}) {
        qotest::HttpResponse refused = admin("PUT", "/admin/flags/put", body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_THAT(refused.body, HasSubstr("is nested deeper than 509 levels"));
    }
    putFlag("put", nestedValue(deepest));
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(1)), ElementsAre(Pair("put", 0)));
    putFlag("tabs", tabsFor(20));
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(2)),
                ElementsAre(Pair("put", 0), Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 20);
    EXPECT_EQ(qotest::logCountContaining("nested too deeply"), 0u);
}

// A polling client that reconnects asks with the ETag of what it holds; nothing changed, so the
// service answers 304 and the values stay.
TEST_F(ServiceEndToEnd, AnUnchangedPollIsAnsweredNotModified) {
    startService();
    Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_FALSE(ldstandin::configView(ldstandin::lastConfig())->streaming);
    EXPECT_EQ(service_->log().find("POST /ofrep/v1/evaluate/flags 304"), std::string::npos);

    client.setOffline();
    client.setOnline();
    ASSERT_TRUE(service_->waitForLog("POST /ofrep/v1/evaluate/flags 304"));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    EXPECT_EQ(qotest::logCountOf("LaunchDarkly: poll succeeded"), 1u);  // twice, repeat dropped
    EXPECT_EQ(service_->log().find("GET /ofrep/v1/events"), std::string::npos);
}

// The new user's values come with a fetch of their own; a host can wait for them. The same
// context again is answered 304, which leaves the values current. Offline, nothing is fetched:
// the wait ends at once.
TEST_F(ServiceEndToEnd, AWaitAfterIdentifyEndsWithTheNewUsersValues) {
    startService();
    Qo::LDCSDKWrapper& client = start("erin");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.resetNewUserContext("alice", "[]"));
    ASSERT_TRUE(ldstandin::waitForCurrentUserValues(ldstandin::lastClient(), qotest::kPatience));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);

    ASSERT_TRUE(client.resetNewUserContext("alice", "[]"));
    ASSERT_TRUE(ldstandin::waitForCurrentUserValues(ldstandin::lastClient(), qotest::kPatience));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);

    client.setOffline();
    ASSERT_TRUE(client.resetNewUserContext("erin", "[]"));
    EXPECT_FALSE(ldstandin::waitForCurrentUserValues(ldstandin::lastClient(), qotest::kPatience));
}

TEST_F(ServiceEndToEnd, IdentifyFetchesTheNewUsersValues) {
    startService();
    Qo::LDCSDKWrapper& client = start("erin");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 8);
    for (const char* key : {"beta", "tabs", "banner"})
        ASSERT_TRUE(client.registerFlagListener(key, qotest::recordingListener));

    ASSERT_TRUE(client.resetNewUserContext("alice", "[]"));
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(3)),
                ElementsAre(Pair("banner", 0), Pair("beta", 0), Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    EXPECT_TRUE(client.isFlagEnabled("beta", false));
}

// Offline ends the stream: a change meanwhile reaches no one. Online connects again, and the
// re-fetch brings the change.
TEST_F(ServiceEndToEnd, OfflineEndsTheConnectionAndOnlineReconnects) {
    startService();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    const std::size_t attempts = ldstandin::connectionAttempts();

    client.setOffline();
    EXPECT_TRUE(client.isOffline());
    putFlag("tabs", tabsFor(30));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    EXPECT_TRUE(qotest::heardSoFar().empty());

    client.setOnline();
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(1)), ElementsAre(Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 30);
    EXPECT_EQ(ldstandin::connectionAttempts(), attempts + 1);
    EXPECT_FALSE(client.isOffline());
}

TEST_F(ServiceEndToEnd, AWrongKeyEndsTheStartWithAFailedStatus) {
    startService("a-key-the-client-does-not-have");
    Qo::LDCSDKWrapper& client = start("alice");
    EXPECT_FALSE(client.waitForInitialization(kPatienceMillis));
    EXPECT_FALSE(client.isInitialized());
    EXPECT_EQ(qotest::logCountOf(kNotFinished), 1u);
    // The status line carries the reason the service gave.
    EXPECT_EQ(
        qotest::logCountOf("LaunchDarkly: curl response code 401 (send a valid client key "
                           "as \"Authorization: Bearer KEY\" or \"X-API-Key: KEY\") for stream"),
        1u);
    EXPECT_EQ(
        qotest::logCountOf("LaunchDarkly: streaming failed with unrecoverable error, giving up"),
        1u);
    EXPECT_EQ(qotest::intFlag(client, "tabs"), -1);
}

// The service fails every request while the client starts: the failed stream makes the relay
// switch the configuration to polling, the failed polls are throttled, and the first poll after
// the outage starts the client.
TEST_F(ServiceEndToEnd, AnOutageAtTheStartFallsBackToPollingWhichRecovers) {
    startService();
    stageOutage({{"status", 503}});
    ldstandin::setClientInitWaitLimit(0ms);  // the start's wait ends before the service is back
    Qo::LDCSDKWrapper& client = start("alice");
    EXPECT_FALSE(client.isInitialized());

    sleep_.waitForPauses(3);
    ldstandin::ConfigView config = *ldstandin::configView(ldstandin::lastConfig());
    EXPECT_FALSE(config.streaming);
    EXPECT_EQ(config.pollingIntervalMillis, 86400000);
    EXPECT_GE(qotest::logCountOf("LaunchDarkly: Set to polling mode"), 1u);
    EXPECT_GE(qotest::logCountOf("LaunchDarkly: curl response code 503 (the service is staging an "
                                 "outage) for stream"),
              1u);
    EXPECT_GE(qotest::logCountOf("LaunchDarkly: polling request returned error code 503 (the "
                                 "service is staging an outage)"),
              1u);

    stageOutage({{"mode", "none"}});
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    std::vector<std::string> texts = qotest::logTexts();
    auto fallback = std::find(texts.begin(), texts.end(), "LaunchDarkly: Set to polling mode");
    auto recovered = std::find(texts.begin(), texts.end(), "LaunchDarkly: poll succeeded");
    EXPECT_LT(fallback, recovered);
    EXPECT_EQ(qotest::logCountOf(kFinished), 1u);
}

// Nothing listens: every attempt fails alike. curl's words reach the host's log once, and the
// relay throttles the repeated attempts with a doubling pause.
TEST_F(ServiceEndToEnd, AClosedPortIsRetriedThrottledByTheRelay) {
    ldstandin::setServiceUrl("http://127.0.0.1:" + std::to_string(qotest::closedPort()));
    ldstandin::setClientInitWaitLimit(0ms);
    Qo::LDCSDKWrapper& client = start("alice");
    sleep_.waitForPauses(6);
    std::vector<std::int64_t> pauses = sleep_.pauses();
    pauses.resize(6);
    EXPECT_THAT(pauses, ElementsAre(1, 2, 4, 8, 16, 32));
    EXPECT_FALSE(client.isInitialized());
    EXPECT_EQ(qotest::logCountContaining("LaunchDarkly: curl error 7: Couldn't connect to server"),
              1u);
    EXPECT_EQ(qotest::logCountOf("LaunchDarkly: connecting to stream"), 2u);
}

// The service goes away and comes back on the same port with other data: the client reconnects
// and re-fetches, and its listener hears the difference.
TEST_F(ServiceEndToEnd, AfterARestartTheClientReconnectsAndReFetches) {
    startService();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    const int port = service_->port();

    EXPECT_EQ(service_->stop(SIGTERM), 0);
    sleep_.waitForPauses(2);  // reconnecting, and failing: throttled
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    json edited = qotest::sampleData();
    edited["flags"]["tabs"] = tabsFor(40);
    dir_.replace("flags.json", edited.dump());
    startService("", port);

    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(1)), ElementsAre(Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 40);
    EXPECT_TRUE(service_->waitForLog("200 stream"));  // and streams from the new one
}

// A request the service never answers is cut by close at once; the SDK thread ends with it.
TEST_F(ServiceEndToEnd, CloseDuringAHungRequestReturnsAndEndsTheSdkThread) {
    startService();
    stageOutage({{"mode", "hang"}});
    ldstandin::setClientInitWaitLimit(0ms);
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(service_->waitForLog("held (outage)"));
    EXPECT_EQ(ldstandin::runningClientThreads(), 1u);
    closeWithWatchdog();
    EXPECT_FALSE(client.isLDClientReady());
    EXPECT_EQ(ldstandin::runningClientThreads(), 0u);
}

// The same while the client sits on an open stream that stays silent.
TEST_F(ServiceEndToEnd, CloseDuringASilentStreamReturnsAndEndsTheSdkThread) {
    startService();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(service_->waitForLog("200 stream"));
    stageOutage({{"mode", "hang"}});  // no heartbeats any more
    closeWithWatchdog();
    EXPECT_FALSE(client.isLDClientReady());
    EXPECT_EQ(ldstandin::runningClientThreads(), 0u);
}

// A host may exit without closing the client while its SDK thread streams: the exit must be clean.
TEST_F(ServiceEndToEnd, ExitingWhileTheSdkThreadStreamsIsClean) {
    // The child that runs the statement runs the test again: it uses the service this process
    // started, through the environment it inherits. A service of its own would outlive it, as it
    // exits without cleaning up.
    constexpr const char* kInherited = "QO_TEST_EXIT_SERVICE_URL";
    if (const char* url = std::getenv(kInherited)) {
        serviceUrl_ = url;
        ldstandin::setServiceUrl(serviceUrl_);
    } else {
        startService();
        ::setenv(kInherited, serviceUrl_.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Qo::LDCSDKWrapper& client = start("alice");
            if (!client.waitForInitialization(kPatienceMillis) ||
                !client.registerFlagListener("tabs", qotest::recordingListener))
                std::exit(2);
            // Heard on the stream: the SDK thread is on it.
            putFlag("tabs", tabsFor(20));
            if (qotest::waitForHeard(1).size() != 1)
                std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv(kInherited);
}

// The same while it fails to reconnect, logging into the relay and pausing.
TEST_F(ServiceEndToEnd, ExitingWhileTheSdkThreadFailsToConnectIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ldstandin::setServiceUrl("http://127.0.0.1:" + std::to_string(qotest::closedPort()));
            ldstandin::setClientInitWaitLimit(0ms);
            start("alice");
            sleep_.waitForPauses(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A reverse proxy on a port of its own, of the kind a host reaches the service through: it takes
// requests under `prefix` ("" for a plain forwarded port), forwards each to the service without
// the prefix, telling it in X-Forwarded-Prefix, and relays the answer as it comes, a change
// stream too. One request a connection, each on a thread of its own; what it forwarded is kept.
class ReverseProxy {
public:
    struct Forwarded {
        std::string target;  // as the client asked for it
        bool authorized = false;
    };

    ReverseProxy(int servicePort, std::string prefix)
        : servicePort_(servicePort), prefix_(std::move(prefix)), acceptor_(io_) {
        namespace net = boost::asio;
        net::ip::tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(loopback.protocol());
        acceptor_.bind(loopback);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accepting_ = std::thread([this] { accept(); });
    }
    ~ReverseProxy() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accepting_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (std::thread& thread : threads)
            thread.join();
    }

    // The base URL a client is given: "http://127.0.0.1:PORT/flags/" under a prefix.
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + prefix_ + (prefix_.empty() ? "" : "/");
    }
    std::vector<Forwarded> forwarded() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return forwarded_;
    }

private:
    using tcp = boost::asio::ip::tcp;

    void accept() {
        while (!stopping_) {
            auto client = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*client, ec);
            if (ec)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(client->native_handle());
            threads_.emplace_back([this, client] { relay(*client); });
        }
    }

    void relay(tcp::socket& client) {
        namespace net = boost::asio;
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(client, buffer, request, ec);
        std::string target(request.target());
        if (ec || target.rfind(prefix_ + "/", 0) != 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            forwarded_.push_back({target, request.count(http::field::authorization) > 0});
        }
        request.target(target.substr(prefix_.size()));
        if (!prefix_.empty())
            request.set("X-Forwarded-Prefix", prefix_);
        request.keep_alive(false);
        tcp::socket service(io_);
        service.connect(
            {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(servicePort_)}, ec);
        if (ec)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(service.native_handle());
        }
        http::write(service, request, ec);
        char bytes[4096];
        while (!ec) {
            std::size_t got = service.read_some(net::buffer(bytes), ec);
            if (got > 0)
                net::write(client, net::buffer(bytes, got), ec);
        }
        client.shutdown(tcp::socket::shutdown_both, ec);
    }

    const int servicePort_;
    const std::string prefix_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accepting_;
    mutable std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::vector<Forwarded> forwarded_;
};

struct ProxyRow {
    const char* name;
    const char* prefix;
};

void PrintTo(const ProxyRow& row, std::ostream* out) {
    *out << row.name;
}

class BehindAProxy : public ServiceEndToEnd, public ::testing::WithParamInterface<ProxyRow> {};

// A client that reaches the service through another base URL opens the change stream through it
// too, and sends its key there, as the stream is on the same origin; the stream's token, which is
// as good as a key for a few minutes, reaches no log line.
TEST_P(BehindAProxy, TheClientReachesTheStreamThroughItsOwnBaseUrl) {
    startService();
    ReverseProxy proxy(service_->port(), GetParam().prefix);
    ldstandin::setServiceUrl(proxy.url());
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    ASSERT_TRUE(service_->waitForLog("GET /ofrep/v1/events 200 stream"));

    putFlag("tabs", tabsFor(20));
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(1)), ElementsAre(Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 20);

    const std::string prefix = GetParam().prefix;
    std::string token;
    bool streamed = false;
    for (const ReverseProxy::Forwarded& request : proxy.forwarded()) {
        SCOPED_TRACE(request.target);
        EXPECT_TRUE(request.authorized);
        if (request.target.rfind(prefix + "/ofrep/v1/events?", 0) == 0) {
            streamed = true;
            std::size_t named = request.target.find("&token=");
            ASSERT_NE(named, std::string::npos);
            token = request.target.substr(named + 7);
        } else {
            // A re-fetch a notification asked for names its metadata in the query.
            EXPECT_THAT(request.target, ::testing::StartsWith(prefix + "/ofrep/v1/evaluate/flags"));
        }
    }
    EXPECT_TRUE(streamed);
    ASSERT_GT(token.size(), 20u);
    client.close();
    for (const std::string& line : qotest::logTexts())
        EXPECT_THAT(line, Not(HasSubstr(token.substr(token.find('.') + 1))));
}

const ProxyRow kProxyRows[] = {
    {"UnderAPath", "/flags"},
    {"ThroughAForwardedPort", ""},
};
INSTANTIATE_TEST_SUITE_P(Rows, BehindAProxy, ::testing::ValuesIn(kProxyRows),
                         [](const ::testing::TestParamInfo<ProxyRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
