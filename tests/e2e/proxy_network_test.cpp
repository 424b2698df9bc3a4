// The host's proxy against a real proxy on loopback: the client's requests go through the proxy
// the host chose (a tunnel for HTTPS), a new choice applies from the next connection on, a proxy
// that is down fails like any connection, and proxy credentials work without reaching the log.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TinyProxy.h"
#include "support/tlsproxy/TlsProxyCase.h"

namespace {

using qotest::kPatience;
using qotest::kPatienceMillis;
using qotest::logCountContaining;
using qotest::TinyProxy;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class ProxyNetworkTest : public qotest::TlsProxyCase {
protected:
    // Over HTTPS the client trusts the test CA; over HTTP there is nothing to trust.
    void serveOver(bool tls) {
        serve(tls ? std::optional<qotest::CertificatePair>(certs_.leaf()) : std::nullopt);
        if (tls) {
            trustFile(certs_.caFile());
        }
    }

    // "127.0.0.1:PORT" of the service, as request lines name it.
    std::string serviceHost() { return "127.0.0.1:" + std::to_string(service().port()); }

    std::vector<ldstandin::Call> proxyCalls() { return qotest::callsNamed("LDConfigSetProxyURI"); }

    // A proxy that lives until the client is closed, so that the close meets no proxy gone.
    TinyProxy& startProxy(TinyProxy::Options options = {}) {
        proxies_.push_back(std::make_unique<TinyProxy>(std::move(options)));
        EXPECT_TRUE(proxies_.back()->running()) << proxies_.back()->error();
        return *proxies_.back();
    }

private:
    std::vector<std::unique_ptr<TinyProxy>> proxies_;
};

// ---- every request through the proxy ------------------------------------------------------------

class ProxiedServiceTest : public ProxyNetworkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProxiedServiceTest, TheProxysLogShowsTheClientsRequests) {
    const bool tls = GetParam();
    serveOver(tls);
    TinyProxy& proxy = startProxy();
    ASSERT_TRUE(proxy.running());
    Qo::standin::setProxyServer(proxy.url());

    Qo::LDCSDKWrapper& client = start();
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_TRUE(answersFromService());
    // The bulk evaluation is done; the stream follows it through the proxy too.
    ASSERT_TRUE(proxy.waitForRequests(2, kPatience));

    const std::vector<std::string> requests = proxy.requests();
    if (tls) {
        // A tunnel to the service for each connection; nothing of the requests inside shows.
        EXPECT_THAT(requests, Each("CONNECT " + serviceHost() + " HTTP/1.1"));
    } else {
        const std::string base = service().url() + "/ofrep/v1/";
        EXPECT_THAT(requests, Contains("POST " + base + "evaluate/flags HTTP/1.1"));
        EXPECT_THAT(requests, Contains(StartsWith("GET " + base)));
        EXPECT_THAT(requests, Each(Not(StartsWith("CONNECT"))));
    }
    EXPECT_EQ(logCountContaining("LaunchDarkly: connecting through proxy " + proxy.url()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ProxiedServiceTest, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "Https" : "Http"; });

// ---- the host's proxy changing while the client runs --------------------------------------------

enum class Next { OtherProxy, SameProxy, NoProxy };

struct ChangeRow {
    const char* name;
    Next next;
};

void PrintTo(const ChangeRow& row, std::ostream* out) {
    *out << row.name;
}

class ProxyChangeTest : public ProxyNetworkTest, public ::testing::WithParamInterface<ChangeRow> {};

// The host's choice is refreshed with updateLDConfigProxyURI while the client streams through the
// first proxy, then the stream is dropped: the reconnect goes the new way, and only a new choice
// reaches the SDK.
TEST_P(ProxyChangeTest, TheReconnectGoesTheWayTheHostChoseLast) {
    const Next next = GetParam().next;
    serveOver(true);
    TinyProxy& first = startProxy();
    TinyProxy& second = startProxy();
    ASSERT_TRUE(first.running() && second.running());
    Qo::standin::setProxyServer(first.url());
    Qo::LDCSDKWrapper& client = start();
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    // Settled on the first proxy before the host chooses again: once its stream is open the
    // client asks once more for what changed meanwhile, and that answer (304) comes last.
    ASSERT_TRUE(service().waitForLog("POST /ofrep/v1/evaluate/flags 304", kPatience));
    const std::string config = qotest::resultOf("LDConfigNew");
    ldstandin::clearJournal();

    const std::string chosen = next == Next::OtherProxy  ? second.url()
                               : next == Next::SameProxy ? first.url()
                                                         : std::string();
    Qo::standin::setProxyServer(chosen);
    ASSERT_TRUE(client.updateLDConfigProxyURI());
    if (next == Next::SameProxy) {
        EXPECT_THAT(proxyCalls(), IsEmpty());
    } else {
        EXPECT_THAT(proxyCalls(), ElementsAre(qotest::call("LDConfigSetProxyURI",
                                                           {config, qotest::quoted(chosen)})));
    }
    const std::size_t throughFirst = first.requests().size();

    dropStreams();
    // Changed after the drop: the client hears of it once it is connected again, which it is
    // only by the way the host chose last.
    putFlag("tabs", {{"value", 8}, {"targets", {{qotest::kUser, 20}}}});
    ASSERT_EQ(qotest::waitForHeard(1).size(), 1u);

    EXPECT_EQ(qotest::intFlag(client, "tabs"), 20);
    switch (next) {
        case Next::OtherProxy:
            EXPECT_EQ(first.requests().size(), throughFirst);
            EXPECT_THAT(second.requests(), Contains("CONNECT " + serviceHost() + " HTTP/1.1"));
            break;
        case Next::SameProxy:
            EXPECT_GT(first.requests().size(), throughFirst);
            EXPECT_THAT(second.requests(), IsEmpty());
            break;
        case Next::NoProxy:
            EXPECT_EQ(first.requests().size(), throughFirst);
            EXPECT_THAT(second.requests(), IsEmpty());
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ProxyChangeTest,
                         ::testing::Values(ChangeRow{"OtherProxy", Next::OtherProxy},
                                           ChangeRow{"SameProxy", Next::SameProxy},
                                           ChangeRow{"NoProxy", Next::NoProxy}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- a proxy that is down -----------------------------------------------------------------------

TEST_F(ProxyNetworkTest, AProxyThatIsDownFailsLikeAnyConnectionAndIsThrottled) {
    serveOver(true);
    Qo::standin::setProxyServer("http://127.0.0.1:" + std::to_string(qotest::closedPort()));

    Qo::LDCSDKWrapper& client = start();

    ASSERT_TRUE(sleep_.waitForPauses(3, kPatience));
    EXPECT_FALSE(client.isInitialized());
    EXPECT_FALSE(answersFromService());
    EXPECT_EQ(logCountContaining("LaunchDarkly: curl error 7: Couldn't connect to server"), 1u);
    std::vector<std::int64_t> pauses = sleep_.pauses();
    pauses.resize(3);
    EXPECT_THAT(pauses, ElementsAre(1, 2, 4));
    EXPECT_THAT(service().log(), Not(::testing::HasSubstr("/ofrep/")));
}

// ---- a proxy that asks for credentials ----------------------------------------------------------

enum class Credentials { Right, Wrong, None };

struct CredentialsRow {
    const char* name;
    bool tls;
    Credentials credentials;
    // The proxy's answer: tinyproxy answers missing credentials with 407, wrong ones with 401.
    std::string status;
};

void PrintTo(const CredentialsRow& row, std::ostream* out) {
    *out << row.name;
}

class ProxyCredentialsTest : public ProxyNetworkTest,
                             public ::testing::WithParamInterface<CredentialsRow> {};

constexpr char kProxyUser[] = "proxy-user-7f3a";
constexpr char kProxyPassword[] = "proxy-secret-91c2";

TEST_P(ProxyCredentialsTest, OnlyTheRightCredentialsPassAndNoLogLineShowsThem) {
    const CredentialsRow& row = GetParam();
    serveOver(row.tls);
    TinyProxy& proxy = startProxy({kProxyUser, kProxyPassword, 0});
    ASSERT_TRUE(proxy.running());
    const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());
    switch (row.credentials) {
        case Credentials::Right:
            Qo::standin::setProxyServer(proxy.urlWithCredentials());
            break;
        case Credentials::Wrong:
            Qo::standin::setProxyServer("http://" + std::string(kProxyUser) + ":" + kProxyPassword +
                                        "-wrong@" + hostPort);
            break;
        case Credentials::None:
            Qo::standin::setProxyServer(proxy.url());
            break;
    }

    Qo::LDCSDKWrapper& client = start();

    if (row.credentials == Credentials::Right) {
        ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
        EXPECT_TRUE(answersFromService());
        EXPECT_THAT(proxy.requests(), Not(IsEmpty()));
    } else if (row.tls) {
        // The refused tunnel is a failed connection like any other, and is tried again.
        ASSERT_TRUE(sleep_.waitForPauses(2, kPatience));
        EXPECT_FALSE(client.isInitialized());
        EXPECT_EQ(logCountContaining("CONNECT tunnel failed, response " + row.status), 1u);
    } else {
        // The proxy's answer is the stream's answer. 407 is worth trying again; 401 (tinyproxy's
        // answer to a wrong password) reads as refused credentials, which the client gives up on.
        if (row.status == "407") {
            ASSERT_TRUE(sleep_.waitForPauses(2, kPatience));
        } else {
            EXPECT_FALSE(client.waitForInitialization(kPatienceMillis));
        }
        EXPECT_FALSE(client.isInitialized());
        EXPECT_EQ(logCountContaining("curl response code " + row.status + " for stream"), 1u);
    }
    // The proxy is named in the log, without its credentials.
    EXPECT_EQ(logCountContaining("LaunchDarkly: connecting through proxy http://" + hostPort), 1u);
    EXPECT_EQ(logCountContaining(kProxyUser), 0u);
    EXPECT_EQ(logCountContaining(kProxyPassword), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyCredentialsTest,
    ::testing::Values(CredentialsRow{"HttpsRight", true, Credentials::Right, ""},
                      CredentialsRow{"HttpsWrong", true, Credentials::Wrong, "401"},
                      CredentialsRow{"HttpsNone", true, Credentials::None, "407"},
                      CredentialsRow{"HttpRight", false, Credentials::Right, ""},
                      CredentialsRow{"HttpWrong", false, Credentials::Wrong, "401"},
                      CredentialsRow{"HttpNone", false, Credentials::None, "407"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
