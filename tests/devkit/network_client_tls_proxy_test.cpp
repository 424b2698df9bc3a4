// The configuration's TLS and proxy settings decide how the network client connects: peer
// verification, the trusted certificates and the proxy reach libcurl, for every new connection.

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/Standin.h>
#include <ldclientapi/Standin.h>
#include <nlohmann/json.hpp>

#include "support/TlsCertificates.h"
#include "support/netclient/NetworkTest.h"
#include "support/netclient/OfrepTestServer.h"

namespace {

using nlohmann::json;
using qotest::kPatienceMillis;
using qotest::OfrepTestServer;
using qotest::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr const char* kTrustFileVariable = "LDSTANDIN_TRUST_FILE";
constexpr const char* kUntrusted =
    "curl error 60: SSL peer certificate or SSH remote key was not OK";

// ---- TLS ----------------------------------------------------------------------------------------

class Tls : public qotest::NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        ASSERT_TRUE(certificates_.made()) << certificates_.error();
        serve(qotest::sampleData(),
              OfrepTestServer::Tls{certificates_.leaf().cert, certificates_.leaf().key});
        ::unsetenv(kTrustFileVariable);
        // A start that fails returns at once, so that the test watches the attempts.
        ldstandin::setClientInitWaitLimit(std::chrono::milliseconds(0));
    }

    qotest::TlsCertificates certificates_;
};

enum class Trust { None, TrustFile, MissingTrustFile };

struct TlsRow {
    const char* name;
    bool verifyPeer;  // the host's policy
    Trust trust;
    bool loads;
};

void PrintTo(const TlsRow& row, std::ostream* out) {
    *out << row.name;
}

class TlsStart : public Tls, public ::testing::WithParamInterface<TlsRow> {};

// A peer that cannot be verified is a connection failure like any other: curl's words reach the
// host's log once, the repeats are throttled, and no flags load.
TEST_P(TlsStart, LoadsExactlyWhenThePeerIsTrustedOrNotVerified) {
    const TlsRow& row = GetParam();
    Qo::standin::setPeerVerification(row.verifyPeer);
    if (row.trust == Trust::TrustFile)
        ::setenv(kTrustFileVariable, certificates_.caFile().c_str(), 1);
    if (row.trust == Trust::MissingTrustFile)
        ::setenv(kTrustFileVariable, (certificates_.folder() + "/missing.pem").c_str(), 1);
    Qo::LDCSDKWrapper& client = start("alice");
    if (row.loads) {
        ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
        EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
        EXPECT_EQ(qotest::logCountContaining("curl error"), 0u);
        return;
    }
    sleep_.waitForPauses(3);
    EXPECT_THAT(sleep_.pauses(), ::testing::IsSupersetOf({1, 2, 4}));
    EXPECT_FALSE(client.isInitialized());
    EXPECT_EQ(qotest::intFlag(client, "tabs"), -1);
    EXPECT_EQ(qotest::logCountContaining(kUntrusted), 1u)
        << ::testing::PrintToString(qotest::logTexts());
    EXPECT_EQ(server_->bulkRequests(), 0u);
}

const TlsRow kTlsRows[] = {
    {"TrustedThroughTheTrustFile", true, Trust::TrustFile, true},
    {"Untrusted", true, Trust::None, false},
    {"TrustFileMissing", true, Trust::MissingTrustFile, false},
    {"UntrustedButNotVerified", false, Trust::None, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, TlsStart, ::testing::ValuesIn(kTlsRows),
                         [](const ::testing::TestParamInfo<TlsRow>& row) {
                             return row.param.name;
                         });

// A certificate authority set on the configuration while the client runs counts from the next
// connection on: the failing attempts succeed.
TEST_F(Tls, ACertificateAuthoritySetWhileFailingCountsFromTheNextConnection) {
    Qo::LDCSDKWrapper& client = start("alice");
    sleep_.waitForPauses(1);
    EXPECT_FALSE(client.isInitialized());
    ASSERT_TRUE(LDConfigSetSSLCertificateAuthority(ldstandin::lastConfig(),
                                                   certificates_.caFile().c_str()));
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
}

// The host's policy turns verification on while the client runs unverified: the open stream stays
// as it is, and once it drops, the reconnect is verified, fails, and the client keeps its values.
TEST_F(Tls, AVerificationChangeCountsFromTheNextConnection) {
    Qo::standin::setPeerVerification(false);
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) { return s.openStreams() == 1; }));

    Qo::standin::setPeerVerification(true);
    Qo::standin::deliverOptionChanged("SSLVerifyPeerOptionId");
    ASSERT_TRUE(ldstandin::configView(ldstandin::lastConfig())->verifyPeer);
    EXPECT_EQ(qotest::logCountContaining(kUntrusted), 0u);
    server_->dropStreams();
    sleep_.waitForPauses(1);
    EXPECT_EQ(qotest::logCountContaining(kUntrusted), 1u);
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    EXPECT_EQ(server_->streamRequests(), 1u);
}

// ---- proxy --------------------------------------------------------------------------------------

// The proxy here is a test service that answers what reaches it: a request that came through a
// proxy names the whole URL, which shows in the recorded path.
class Proxy : public qotest::NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        proxy_ = std::make_unique<OfrepTestServer>(qotest::sampleData());
        ASSERT_TRUE(proxy_->running());
        // Nothing listens at the service's address: only the proxy can answer for it.
        serviceUrl_ = "http://127.0.0.1:" + std::to_string(qotest::closedPort());
        ldstandin::setServiceUrl(serviceUrl_);
    }
    void TearDown() override {
        NetworkTest::TearDown();
        proxy_.reset();
    }

    std::string proxyWith(const std::string& credentials) const {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(proxy_->port());
    }

    std::unique_ptr<OfrepTestServer> proxy_;
    std::string serviceUrl_;
};

TEST_F(Proxy, TheHostsProxyCarriesTheRequests) {
    Qo::standin::setProxyServer(proxyWith(""));
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    std::vector<RecordedRequest> requests = proxy_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().path, serviceUrl_ + "/ofrep/v1/evaluate/flags");
    EXPECT_EQ(requests.front().proxyAuthorization, "");
    EXPECT_EQ(qotest::logCountOf("LaunchDarkly: connecting through proxy " + proxyWith("") + "/"),
              1u);
}

struct CredentialsRow {
    const char* name;
    bool proxyUp;
};

void PrintTo(const CredentialsRow& row, std::ostream* out) {
    *out << row.name;
}

class ProxyCredentials : public Proxy, public ::testing::WithParamInterface<CredentialsRow> {};

// Credentials in the proxy URL go to the proxy, and into no log line, whether the proxy answers or
// not. (The fixture also checks that the client key reached no log line.)
TEST_P(ProxyCredentials, ReachTheProxyAndNoLogLine) {
    const std::string user = "qo-proxy-user";
    const std::string password = "pr0xy-s3cret";
    std::string proxy = proxyWith(user + ":" + password + "@");
    if (!GetParam().proxyUp)
        proxy = "http://" + user + ":" + password +
                "@127.0.0.1:" + std::to_string(qotest::closedPort());
    Qo::standin::setProxyServer(proxy);
    ldstandin::setClientInitWaitLimit(std::chrono::milliseconds(0));
    Qo::LDCSDKWrapper& client = start("alice");
    if (GetParam().proxyUp) {
        ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
        std::vector<RecordedRequest> requests = proxy_->requests();
        ASSERT_FALSE(requests.empty());
        // Basic, of "qo-proxy-user:pr0xy-s3cret".
        EXPECT_EQ(requests.front().proxyAuthorization,
                  "Basic cW8tcHJveHktdXNlcjpwcjB4eS1zM2NyZXQ=");
    } else {
        sleep_.waitForPauses(2);
        EXPECT_EQ(qotest::logCountContaining("curl error 7: Couldn't connect to server"), 1u);
    }
    EXPECT_EQ(
        qotest::logCountContaining("LaunchDarkly: connecting through proxy http://127.0.0.1:"), 1u);
    // The journal shows what the wrapper gave the SDK; the log is what must hold no secret.
    EXPECT_EQ(qotest::logCountContaining(password), 0u);
    EXPECT_EQ(qotest::logCountContaining(user), 0u);
}

const CredentialsRow kCredentialsRows[] = {{"ProxyUp", true}, {"ProxyDown", false}};
INSTANTIATE_TEST_SUITE_P(Rows, ProxyCredentials, ::testing::ValuesIn(kCredentialsRows),
                         [](const ::testing::TestParamInfo<CredentialsRow>& row) {
                             return row.param.name;
                         });

// The host's proxy changes while the client streams directly: once the stream drops, the client
// reconnects through the new proxy, which answers other values.
TEST_F(Proxy, AChangedProxyCountsFromTheNextConnection) {
    OfrepTestServer service(qotest::sampleData());
    ASSERT_TRUE(service.running());
    ldstandin::setServiceUrl(service.url());
    json proxied = qotest::sampleData();
    proxied["flags"]["tabs"]["targets"]["alice"] = 30;
    proxy_->setData(proxied);
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    ASSERT_TRUE(service.waitFor([](const OfrepTestServer& s) { return s.openStreams() == 1; }));

    Qo::standin::setProxyServer(proxyWith(""));
    ASSERT_TRUE(client.updateLDConfigProxyURI());
    EXPECT_EQ(proxy_->bulkRequests(), 0u);
    service.dropStreams();
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(1)), ElementsAre(Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 30);
    ASSERT_FALSE(proxy_->requests().empty());
    EXPECT_EQ(proxy_->requests().front().path, service.url() + "/ofrep/v1/evaluate/flags");
}

// Without a proxy from the host, the environment's proxy variables are not used either.
TEST_F(Proxy, EnvironmentProxiesAreIgnored) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(qotest::closedPort());
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(name, nowhere.c_str(), 1);
    ::setenv("no_proxy", "", 1);
    ldstandin::setServiceUrl(proxy_->url());
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_FALSE(proxy_->requests().empty());
    EXPECT_EQ(proxy_->requests().front().path, "/ofrep/v1/evaluate/flags");
}

}  // namespace
