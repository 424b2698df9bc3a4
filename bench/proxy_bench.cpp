// The unchanged path of updateLDConfigProxyURI, the one a host takes on every refresh once its
// proxy is set, beside the FNV-1a hash of the same proxy text, and beside the host's proxy lookup
// plus that hash (what no implementation can skip), timed in alternating batches.

#include <benchmark/benchmark.h>

#include <QoBase10/Network.h>
#include <QoBase10/Standin.h>
#include <ldclientapi/Standin.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/AllocCount.h"
#include "support/BenchClient.h"
#include "support/Pair.h"
#include "support/Run.h"

namespace {

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// A proxy text of exactly `length` bytes (at least 13): scheme, host and port.
std::string proxyText(std::size_t length) {
    const std::string scheme = "http://";
    const std::string port = ":3128";
    std::string host;
    const std::string label = "edge-proxy.";
    while (host.size() < length - scheme.size() - port.size()) {
        host += label;
    }
    host.resize(length - scheme.size() - port.size());
    if (!host.empty() && host.back() == '.') {
        host.back() = 'x';
    }
    return scheme + host + port;
}

// The stand-in proxy manager remembers every query; forgetting them now and then keeps a long run
// from growing without bound. The proxy it answers stays the same. The batch that forgets is one
// the median leaves out.
constexpr std::uint64_t kForgetEvery = 1 << 16;

// Gives the proxy of `length` bytes to the configuration, checks that asking again leaves the SDK
// alone, and gives the URL the wrapper asks the proxy manager about. Empty on failure.
std::string prepare(benchmark::State& state, const std::string& proxy) {
    if (!qobench::startError().empty()) {
        state.SkipWithError(qobench::startError().c_str());
        return {};
    }
    Qo::LDCSDKWrapper& wrapper = qobench::wrapper();
    Qo::standin::resetNetwork();
    Qo::standin::setProxyServer(proxy);
    wrapper.updateLDConfigProxyURI();
    const auto view = ldstandin::configView(qobench::config());
    if (!view || view->proxy != proxy) {
        state.SkipWithError("the configuration did not receive the proxy");
        return {};
    }
    // From here on the text is unchanged: the SDK must not be called again.
    ldstandin::clearJournal();
    ldstandin::setJournaling(true);
    wrapper.updateLDConfigProxyURI();
    ldstandin::setJournaling(false);
    for (const auto& name : ldstandin::journalNames()) {
        if (name == "LDConfigSetProxyURI") {
            state.SkipWithError("an unchanged proxy reached the SDK again");
            return {};
        }
    }
    const auto queries = Qo::standin::proxyQueries();
    if (queries.empty()) {
        state.SkipWithError("the wrapper asked the proxy manager nothing");
        return {};
    }
    return queries.back();
}

// `withLookup`: the baseline also asks the proxy manager, as no implementation can avoid.
void proxyPair(benchmark::State& state, std::size_t length, bool withLookup) {
    std::string proxy = proxyText(length);
    const std::string url = prepare(state, proxy);
    if (url.empty()) {
        return;
    }
    Qo::LDCSDKWrapper& wrapper = qobench::wrapper();
    std::uint64_t calls = 0;
    auto forgetNowAndThen = [&] {
        if (++calls % kForgetEvery == 0) {
            Qo::standin::resetNetwork();
            Qo::standin::setProxyServer(proxy);
        }
    };
    auto unchanged = [&] {
        bool result = wrapper.updateLDConfigProxyURI();
        benchmark::DoNotOptimize(result);
        forgetNowAndThen();
    };
    auto lookupAndHash = [&] {
        std::uint64_t hash = fnv1a(Qo::ProxyManager::get().proxyServer(url));
        benchmark::DoNotOptimize(hash);
        forgetNowAndThen();
    };
    auto hashOnly = [&] {
        // The text may have changed as far as the compiler knows: the hash cannot be hoisted.
        benchmark::DoNotOptimize(proxy);
        std::uint64_t hash = fnv1a(proxy);
        benchmark::DoNotOptimize(hash);
    };
    if (withLookup) {
        const auto counts = qobench::pairedAllocationsPerCall(lookupAndHash, unchanged);
        state.counters["sdk_allocs"] = static_cast<double>(counts.first);
        state.counters["allocs"] = static_cast<double>(counts.second);
        qobench::timePair(state, lookupAndHash, unchanged);
    } else {
        const auto counts = qobench::pairedAllocationsPerCall(hashOnly, unchanged);
        state.counters["sdk_allocs"] = static_cast<double>(counts.first);
        state.counters["allocs"] = static_cast<double>(counts.second);
        qobench::timePair(state, hashOnly, unchanged);
    }
    Qo::standin::resetNetwork();
}

}  // namespace

int main(int argc, char** argv) {
    if (!qobench::startError().empty()) {
        std::fprintf(stderr, "bench: %s\n", qobench::startError().c_str());
    }
    for (std::size_t length : {20, 200}) {
        const std::string size = std::to_string(length);
        benchmark::RegisterBenchmark(("proxy/" + size + "/vs-fnv1a").c_str(), proxyPair, length,
                                     false);
        benchmark::RegisterBenchmark(("proxy/" + size + "/vs-lookup+fnv1a").c_str(), proxyPair,
                                     length, true);
    }

    return qobench::runBenchmarks(argc, argv);
}
