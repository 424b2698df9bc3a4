// What TLS and a proxy cost a connection: the handshake and first fetch over HTTPS beside the same
// over plain HTTP, and through a real proxy (tinyproxy) beside direct, each pair timed in
// alternating batches in this one process. Two levels: one bulk evaluation on a fresh libcurl
// handle (connection, handshake, request, answer), and a whole client start through the wrapper
// until its first fetch has initialized it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/Standin.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <ldclientapi/Standin.h>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>

#include "support/AllocCount.h"
#include "support/Pair.h"
#include "support/Run.h"
#include "support/ServiceProcess.h"
#include "support/TinyProxy.h"
#include "support/TlsCertificates.h"

namespace {

// qo-flag-service on the examples' flags, over TLS when given a certificate.
std::unique_ptr<qobench::ServiceProcess> startService(const qotest::CertificatePair* tls) {
    std::ifstream in(QO_BENCH_FLAGS);
    std::ostringstream data;
    data << in.rdbuf();
    std::vector<std::string> args;
    if (tls != nullptr) {
        args = {"--tls-cert", tls->cert, "--tls-key", tls->key};
    }
    return std::make_unique<qobench::ServiceProcess>(
        qobench::ServiceProcess::Options{data.str(), args});
}

// Everything the pairs share, made once for the process.
struct World {
    qotest::TlsCertificates certs;
    std::unique_ptr<qobench::ServiceProcess> plain;
    std::unique_ptr<qobench::ServiceProcess> tls;
    std::unique_ptr<qotest::TinyProxy> proxy;
    std::string error;

    World() {
        if (!certs.made()) {
            error = certs.error();
            return;
        }
        const qotest::CertificatePair leaf = certs.leaf();
        plain = startService(nullptr);
        tls = startService(&leaf);
        proxy = std::make_unique<qotest::TinyProxy>();
        if (!plain->error().empty()) {
            error = plain->error();
        } else if (!tls->error().empty()) {
            error = tls->error();
        } else if (!proxy->running()) {
            error = proxy->error();
        }
        // The machine's trust store, for the stand-in SDK.
        setenv("LDSTANDIN_TRUST_FILE", certs.caFile().c_str(), 1);

        ldstandin::setJournaling(false);
        Qo::standin::setLogCapture(false);
        Qo::standin::setLogEcho(false);
        Qo::MonotonicSleep::setHook([](std::int64_t) {});
        Qo::standin::setOption(u"applicationType", u"staging");
    }
};

// Destroyed at exit, which ends the services and the proxy; every client is closed by then.
World& world() {
    static World w;
    return w;
}

bool ready(benchmark::State& state) {
    if (!world().error.empty()) {
        state.SkipWithError(world().error.c_str());
        return false;
    }
    return true;
}

// Times `once(serviceUrl, proxyUrl)` on the base side against the measured side, `batch` calls of
// a side at a time; `failure` is the error when any call failed.
template <typename Once>
void timeSides(benchmark::State& state, Once once, int batch, const char* failure, bool baseTls,
               const std::string& baseProxy, bool measuredTls, const std::string& measuredProxy) {
    if (!ready(state)) {
        return;
    }
    const std::string base = (baseTls ? world().tls : world().plain)->url();
    const std::string measured = (measuredTls ? world().tls : world().plain)->url();
    bool failed = false;
    qobench::timePair(
        state, [&] { failed |= !once(base, baseProxy); },
        [&] { failed |= !once(measured, measuredProxy); }, batch);
    if (failed) {
        state.SkipWithError(failure);
    }
}

// ---- one bulk evaluation on a fresh handle ------------------------------------------------------

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// Connection, handshake, request and answer; no connection is reused.
bool fetchOnce(const std::string& service, const std::string& proxy) {
    static const std::string body = R"({"context":{"targetingKey":"bench-user"}})";
    const std::string url = service + "/ofrep/v1/evaluate/flags";
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, world().certs.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK && status == 200;
}

void fetchPair(benchmark::State& state, bool baseTls, const std::string& baseProxy,
               bool measuredTls, const std::string& measuredProxy) {
    timeSides(state, fetchOnce, 4, "a fetch failed", baseTls, baseProxy, measuredTls,
              measuredProxy);
}

// ---- a client start through the wrapper, until the first fetch initialized it -----------------

bool startOnce(const std::string& service, const std::string& proxy) {
    ldstandin::setServiceUrl(service);
    Qo::standin::setProxyServer(proxy);
    Qo::LDCSDKWrapper wrapper("bench-user", "[]", false);
    const bool initialized = wrapper.isInitialized();
    wrapper.close();
    return initialized;
}

void startPair(benchmark::State& state, bool baseTls, const std::string& baseProxy,
               bool measuredTls, const std::string& measuredProxy) {
    timeSides(state, startOnce, 2, "a client did not initialize", baseTls, baseProxy, measuredTls,
              measuredProxy);
}

std::string proxyUrl() {
    return world().proxy ? world().proxy->url() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Base first: base_ns, measured_ns and ratio (measured over base), as every pair reports.
    benchmark::RegisterBenchmark("tlsproxy/fetch/https_vs_http", [](benchmark::State& state) {
        fetchPair(state, false, "", true, "");
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "tlsproxy/fetch/proxy_vs_direct/http",
        [](benchmark::State& state) { fetchPair(state, false, "", false, proxyUrl()); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "tlsproxy/fetch/proxy_vs_direct/https",
        [](benchmark::State& state) { fetchPair(state, true, "", true, proxyUrl()); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "tlsproxy/client_start/https_vs_http",
        [](benchmark::State& state) { startPair(state, false, "", true, ""); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "tlsproxy/client_start/proxy_vs_direct/https",
        [](benchmark::State& state) { startPair(state, true, "", true, proxyUrl()); })
        ->Unit(benchmark::kMicrosecond);

    return qobench::runBenchmarks(argc, argv);
}
