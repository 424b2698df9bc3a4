// What TLS and a proxy cost a connection: the handshake and first fetch over HTTPS beside the same
// over plain HTTP, and through a real proxy (tinyproxy) beside direct, each pair timed in
// alternating batches in this one process. Two levels: one bulk evaluation on a fresh libcurl
// handle (connection, handshake, request, answer), and a whole client start through the wrapper
// until its first fetch has initialized it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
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
#include "support/TinyProxy.h"
#include "support/TlsCertificates.h"

extern char** environ;

namespace {

// qo-flag-service in a child process, until destroyed; url() is empty when it did not start.
class Service {
public:
    explicit Service(const qotest::CertificatePair* tls) {
        std::string program = QO_FLAG_SERVICE_PROGRAM;
        std::vector<std::string> args = {program, "--data", QO_BENCH_FLAGS, "--port", "0"};
        if (tls != nullptr) {
            args.insert(args.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
        }
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // One line per request: far too many to keep.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned =
            posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            m_pid = -1;
            close(out[0]);
            return;
        }
        // The first line names the URL: "listening on https://127.0.0.1:PORT".
        std::string line;
        pollfd ready{out[0], POLLIN, 0};
        char c = 0;
        while (line.find('\n') == std::string::npos && poll(&ready, 1, 10000) == 1 &&
               read(out[0], &c, 1) == 1) {
            line += c;
        }
        close(out[0]);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0 && line.back() == '\n') {
            m_url = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        }
    }
    ~Service() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& url() const { return m_url; }

private:
    pid_t m_pid = -1;
    std::string m_url;
};

// Everything the pairs share, made once for the process.
struct World {
    qotest::TlsCertificates certs;
    std::unique_ptr<Service> plain;
    std::unique_ptr<Service> tls;
    std::unique_ptr<qotest::TinyProxy> proxy;
    std::string error;

    World() {
        if (!certs.made()) {
            error = certs.error();
            return;
        }
        const qotest::CertificatePair leaf = certs.leaf();
        plain = std::make_unique<Service>(nullptr);
        tls = std::make_unique<Service>(&leaf);
        proxy = std::make_unique<qotest::TinyProxy>();
        if (plain->url().empty() || tls->url().empty()) {
            error = "qo-flag-service did not start";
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
    if (!ready(state)) {
        return;
    }
    const std::string base = (baseTls ? world().tls : world().plain)->url();
    const std::string measured = (measuredTls ? world().tls : world().plain)->url();
    bool failed = false;
    qobench::timePair(
        state, [&] { failed |= !fetchOnce(base, baseProxy); },
        [&] { failed |= !fetchOnce(measured, measuredProxy); }, 4);
    if (failed) {
        state.SkipWithError("a fetch failed");
    }
}

// ---- a client start through the wrapper, until the first fetch initialized it
// ---------------------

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
    if (!ready(state)) {
        return;
    }
    const std::string base = (baseTls ? world().tls : world().plain)->url();
    const std::string measured = (measuredTls ? world().tls : world().plain)->url();
    bool failed = false;
    qobench::timePair(
        state, [&] { failed |= !startOnce(base, baseProxy); },
        [&] { failed |= !startOnce(measured, measuredProxy); }, 2);
    if (failed) {
        state.SkipWithError("a client did not initialize");
    }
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

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
