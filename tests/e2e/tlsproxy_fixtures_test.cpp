// The TLS and proxy suites trust their fixtures: every test certificate must fail verification for
// its own reason and no other, and the proxy must really relay, log, ask for credentials, survive
// a taken port and end when told to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/filesystem/operations.hpp>

#include "support/TinyProxy.h"
#include "support/TlsCertificates.h"

namespace {

using qotest::CertificatePair;
using qotest::TinyProxy;
using qotest::TlsCertificates;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// ---- certificates -------------------------------------------------------------------------------

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert readCert(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return nullptr;
    }
    Cert cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    EXPECT_TRUE(cert) << "no certificate in " << path;
    return cert;
}

bool keyMatches(X509* cert, const std::string& keyPath) {
    std::FILE* file = std::fopen(keyPath.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    const bool matches = key != nullptr && X509_check_private_key(cert, key) == 1;
    EVP_PKEY_free(key);
    return matches;
}

enum class Name { Ip, Host };

// The verification result a TLS client reaches for `cert` against the CA in `caFile`, for the
// peer 127.0.0.1 or localhost.
int verify(X509* cert, const std::string& caFile, Name name) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, caFile.c_str());
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, cert, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    if (name == Name::Ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1");
    } else {
        X509_VERIFY_PARAM_set1_host(param, "localhost", 0);
    }
    X509_verify_cert(context);
    const int result = X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return result;
}

TEST(TlsCertificatesFixture, EachCertificateFailsForItsOwnReasonOnly) {
    TlsCertificates certs;
    ASSERT_TRUE(certs.made()) << certs.error();
    struct Row {
        const char* name;
        CertificatePair pair;
        std::string trusted;
        int byIp;
        int byHost;
    };
    const std::vector<Row> rows = {
        {"leaf", certs.leaf(), certs.caFile(), X509_V_OK, X509_V_OK},
        {"expired", certs.expired(), certs.caFile(), X509_V_ERR_CERT_HAS_EXPIRED,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"other host", certs.otherHost(), certs.caFile(), X509_V_ERR_IP_ADDRESS_MISMATCH,
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"other CA", certs.otherCa(), certs.caFile(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        // Good but for its issuer: trusting that one makes it pass.
        {"other CA, trusted", certs.otherCa(), certs.otherCaRootFile(), X509_V_OK, X509_V_OK},
        // Trust really is by CA, not by any CA at all.
        {"leaf, other CA trusted", certs.leaf(), certs.otherCaRootFile(),
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Cert cert = readCert(row.pair.cert);
        ASSERT_TRUE(cert);
        EXPECT_TRUE(keyMatches(cert.get(), row.pair.key)) << "a server could not use this pair";
        EXPECT_EQ(X509_verify_cert_error_string(verify(cert.get(), row.trusted, Name::Ip)),
                  std::string(X509_verify_cert_error_string(row.byIp)));
        EXPECT_EQ(X509_verify_cert_error_string(verify(cert.get(), row.trusted, Name::Host)),
                  std::string(X509_verify_cert_error_string(row.byHost)));
    }
}

TEST(TlsCertificatesFixture, TheKeysGoWithTheFixture) {
    std::string folder;
    std::string first;
    {
        TlsCertificates certs;
        ASSERT_TRUE(certs.made()) << certs.error();
        folder = certs.folder();
        first = certs.leaf().key;
        ASSERT_TRUE(boost::filesystem::exists(first));
        // A second set is its own: new folder, new keys.
        TlsCertificates other;
        ASSERT_TRUE(other.made()) << other.error();
        EXPECT_NE(other.folder(), folder);
    }
    EXPECT_FALSE(boost::filesystem::exists(folder));
}

// ---- the proxy ----------------------------------------------------------------------------------

// One loopback origin server, plain or TLS, answering GET /hello with "hello".
class Origin {
public:
    explicit Origin(std::unique_ptr<httplib::Server> server) : m_server(std::move(server)) {
        m_server->Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
    }
    ~Origin() {
        m_server->stop();
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = -1;
};

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string error;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

Fetched fetch(const std::string& url, const std::string& proxy, const std::string& caFile = "") {
    Fetched result;
    char error[CURL_ERROR_SIZE] = "";
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    }
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.error = error;
    curl_easy_cleanup(curl);
    return result;
}

std::string origin(int port, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

TEST(TinyProxyFixture, RelaysRequestsAndTunnelsAndLogsEachRequestLine) {
    TlsCertificates certs;
    ASSERT_TRUE(certs.made()) << certs.error();
    Origin plain(std::make_unique<httplib::Server>());
    Origin tls(
        std::make_unique<httplib::SSLServer>(certs.leaf().cert.c_str(), certs.leaf().key.c_str()));
    TinyProxy proxy;
    ASSERT_TRUE(proxy.running()) << proxy.error();

    Fetched viaPlain = fetch(origin(plain.port()) + "/hello", proxy.url());
    Fetched viaTunnel = fetch(origin(tls.port(), "https") + "/hello", proxy.url(), certs.caFile());

    EXPECT_EQ(viaPlain.code, CURLE_OK) << viaPlain.error;
    EXPECT_EQ(viaPlain.body, "hello");
    EXPECT_EQ(viaTunnel.code, CURLE_OK) << viaTunnel.error;
    EXPECT_EQ(viaTunnel.body, "hello");
    EXPECT_THAT(proxy.requests(),
                ElementsAre("GET " + origin(plain.port()) + "/hello HTTP/1.1",
                            "CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1"));
}

TEST(TinyProxyFixture, AsksForTheConfiguredCredentials) {
    Origin plain(std::make_unique<httplib::Server>());
    TinyProxy proxy({"quill", "pa55-w0rd", 0});
    ASSERT_TRUE(proxy.running()) << proxy.error();

    Fetched without = fetch(origin(plain.port()) + "/hello", proxy.url());
    Fetched wrong = fetch(origin(plain.port()) + "/hello",
                          "http://quill:guess@127.0.0.1:" + std::to_string(proxy.port()));
    Fetched with = fetch(origin(plain.port()) + "/hello", proxy.urlWithCredentials());

    EXPECT_EQ(without.status, 407);
    // tinyproxy answers a wrong password with 401 rather than 407; either way it is refused.
    EXPECT_THAT(wrong.status, AnyOf(401, 407));
    EXPECT_NE(wrong.body, "hello");
    EXPECT_EQ(with.status, 200) << with.error;
    EXPECT_EQ(with.body, "hello");
    EXPECT_EQ(proxy.urlWithCredentials(),
              "http://quill:pa55-w0rd@127.0.0.1:" + std::to_string(proxy.port()));
}

TEST(TinyProxyFixture, MovesToAnotherPortWhenItsPortIsTaken) {
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int takenPort = ntohs(address.sin_port);
    Origin plain(std::make_unique<httplib::Server>());

    TinyProxy proxy({"", "", takenPort});

    ASSERT_TRUE(proxy.running()) << proxy.error();
    EXPECT_NE(proxy.port(), takenPort);
    EXPECT_THAT(proxy.portsTried(), ElementsAre(takenPort, proxy.port()));
    EXPECT_EQ(fetch(origin(plain.port()) + "/hello", proxy.url()).body, "hello");
    close(taken);
}

TEST(TinyProxyFixture, StopEndsItAndItsPortRefusesConnections) {
    Origin plain(std::make_unique<httplib::Server>());
    TinyProxy proxy;
    ASSERT_TRUE(proxy.running()) << proxy.error();
    ASSERT_EQ(fetch(origin(plain.port()) + "/hello", proxy.url()).code, CURLE_OK);

    proxy.stop();
    proxy.stop();

    EXPECT_FALSE(proxy.running());
    EXPECT_EQ(fetch(origin(plain.port()) + "/hello", proxy.url()).code, CURLE_COULDNT_CONNECT);
    // A stopped proxy's log stays readable, and waiting on it ends at once.
    EXPECT_FALSE(proxy.waitForRequests(2, 60s));
    EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
