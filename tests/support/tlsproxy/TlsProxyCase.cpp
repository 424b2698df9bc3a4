#include "support/tlsproxy/TlsProxyCase.h"

#include <cstdlib>

#include <curl/curl.h>
#include <ldclientapi/Standin.h>

namespace qotest {

namespace {

// The untargeted values differ from kUser's: beta is false but true for alice, tabs is 8 but 12
// for her, so an answer for the wrong user shows.
const nlohmann::json kFlags = {{"flags",
                                {{"beta", {{"value", false}, {"targets", {{kUser, kUsersBeta}}}}},
                                 {"tabs", {{"value", 8}, {"targets", {{kUser, kUsersTabs}}}}}}}};

constexpr char kTrustFileVariable[] = "LDSTANDIN_TRUST_FILE";

// Claims every byte as consumed; a smaller count would make curl abort with a write error, and
// with no callback the body would go to stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

void adminCall(const FlagService& service, const char* method, const std::string& path,
               const std::string& body) {
    const std::string url = service.url() + path;
    char error[CURL_ERROR_SIZE] = "";
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    // curl keeps only the pointer, so `body` must outlive the perform call. The option alone would
    // imply POST; the custom method replaces that verb.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // An empty string turns proxying off even when the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(curl);
    // Stays 0 when no response arrived, so a failed connection reports both expectations.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(code, CURLE_OK) << method << " " << path << ": " << error;
    EXPECT_EQ(status, 200) << method << " " << path;
}

}  // namespace

void TlsProxyCase::SetUp() {
    NetworkTest::SetUp();
    ASSERT_TRUE(certs_.made()) << certs_.error();
    ldstandin::setClientInitWaitLimit(0ms);
}

void TlsProxyCase::TearDown() {
    NetworkTest::TearDown();
    // Leaves alone a variable that the test did not set itself.
    if (trustFileSet_) {
        unsetenv(kTrustFileVariable);
    }
    ldstandin::setServiceUrl("");
}

void TlsProxyCase::serve(const std::optional<CertificatePair>& pair) {
    FlagService::Config config;
    config.data(dir_.write("flags.json", kFlags.dump()));
    if (pair)
        config.tls(*pair);
    service_ = std::make_unique<FlagService>(config);
    // A fatal failure returns from serve() only, before the SDK is given the URL; the calling test
    // runs on.
    ASSERT_TRUE(service_->running()) << service_->firstLine() << "\n" << service_->log();
    ldstandin::setServiceUrl(service_->url());
}

void TlsProxyCase::trustFile(const std::string& path) {
    setenv(kTrustFileVariable, path.c_str(), 1);
    trustFileSet_ = true;
}

Qo::LDCSDKWrapper& TlsProxyCase::start(bool offline) {
    return NetworkTest::start(kUser, "[]", offline);
}

bool TlsProxyCase::answersFromService() {
    // Both the start value and the default are the opposite of the expected answer, so an unloaded
    // client yields false here and cannot pass.
    bool beta = !kUsersBeta;
    wrapper_->getBoolVariation("beta", beta, !kUsersBeta);
    return beta == kUsersBeta && intFlag(*wrapper_, "tabs") == kUsersTabs;
}

void TlsProxyCase::putFlag(const std::string& key, const nlohmann::json& definition) {
    adminCall(*service_, "PUT", "/admin/flags/" + key, definition.dump());
}

void TlsProxyCase::stageOutage(const nlohmann::json& outage) {
    adminCall(*service_, "POST", "/admin/outage", outage.dump());
}

void TlsProxyCase::dropStreams() {
    // A stream still connecting would miss the outage.
    EXPECT_TRUE(service_->waitForLog("200 stream", kPatience));
    stageOutage({{"mode", "drop"}});
    // The service closes its streams on their own threads; ending the outage before they have
    // would leave them open.
    EXPECT_TRUE(service_->waitForLog("stream dropped (outage)", kPatience));
    stageOutage({{"mode", "none"}});
}

}  // namespace qotest
