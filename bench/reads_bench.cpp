// Typed flag reads through the wrapper beside the same SDK calls made directly, with the same
// client, key and default, timed in alternating batches (base_ns: the SDK, measured_ns: the
// wrapper). Each benchmark also counts, alternating the two, the allocations of one wrapper call
// ("allocs") and of the direct SDK call ("sdk_allocs"): the difference is the wrapper's own share.

#include <benchmark/benchmark.h>

#include <QoBaseCore10/JSONNode.h>
#include <ldclientapi/Standin.h>

#include <cstdio>
#include <string>

#include "support/AllocCount.h"
#include "support/BenchClient.h"
#include "support/Pair.h"
#include "support/Run.h"

namespace {

const std::string kBoolKey = "bench-bool";
const std::string kIntKey = "bench-int";
const std::string kDoubleKey = "bench-double";
const std::string kStringKey = "bench-string";
const std::string kJSONKey = "bench-json";
// Longer than any small-string buffer, so that a copy of the value really allocates.
const std::string kStringValue = "a flag value long enough to live on the heap";
const std::string kStringDefault = "fallback";
const std::string kJSONDefault = "{}";
const nlohmann::json& jsonValue() {
    static const nlohmann::json value = {{"limits", {{"maxItems", 250}, {"mode", "fast"}}},
                                         {"regions", {"eu", "us"}}};
    return value;
}

LDClient* g_client = nullptr;
Qo::LDCSDKWrapper* g_wrapper = nullptr;

// Outputs live outside the calls, as a host's would. A string read does not reuse its output: it
// copies the SDK's text into a fresh string and moves that into the output, the one string its
// allocation bound allows.
bool g_bool = false;
int g_int = 0;
double g_double = 0.0;
std::string g_string;
Qo::JSONNode g_node;

// Each pair: the direct SDK call, the wrapper's call, and a check that both read the scripted
// flag rather than their default (anything else would time a different path).
struct Bool {
    static void sdk() {
        LDBoolean value = LDBoolVariation(g_client, kBoolKey.c_str(), 0);
        benchmark::DoNotOptimize(value);
    }
    static void wrapper() {
        g_wrapper->getBoolVariation(kBoolKey, g_bool, false);
        benchmark::DoNotOptimize(g_bool);
    }
    static bool reads() { return g_wrapper->getBoolVariation(kBoolKey, g_bool, false) && g_bool; }
};

struct IsFlagEnabled {
    static void sdk() { Bool::sdk(); }
    static void wrapper() {
        g_bool = g_wrapper->isFlagEnabled(kBoolKey, false);
        benchmark::DoNotOptimize(g_bool);
    }
    static bool reads() { return g_wrapper->isFlagEnabled(kBoolKey, false); }
};

struct Int {
    static void sdk() {
        int value = LDIntVariation(g_client, kIntKey.c_str(), 0);
        benchmark::DoNotOptimize(value);
    }
    static void wrapper() {
        g_wrapper->getIntVariation(kIntKey, g_int, 0);
        benchmark::DoNotOptimize(g_int);
    }
    static bool reads() { return g_wrapper->getIntVariation(kIntKey, g_int, 0) && g_int == 42; }
};

struct Double {
    static void sdk() {
        double value = LDDoubleVariation(g_client, kDoubleKey.c_str(), 1.0);
        benchmark::DoNotOptimize(value);
    }
    static void wrapper() {
        g_wrapper->getDoubleVariation(kDoubleKey, g_double, 1.0);
        benchmark::DoNotOptimize(g_double);
    }
    static bool reads() {
        return g_wrapper->getDoubleVariation(kDoubleKey, g_double, 1.0) && g_double == 0.25;
    }
};

struct String {
    static void sdk() {
        char* value = LDStringVariationAlloc(g_client, kStringKey.c_str(), kStringDefault.c_str());
        benchmark::DoNotOptimize(value);
        LDFree(value);
    }
    static void wrapper() {
        g_wrapper->getStringVariation(kStringKey, g_string, kStringDefault);
        benchmark::DoNotOptimize(g_string.data());
    }
    static bool reads() {
        return g_wrapper->getStringVariation(kStringKey, g_string, kStringDefault) &&
               g_string == kStringValue;
    }
};

// The SDK calls a JSON read cannot do without: parse the default, evaluate, serialize, release.
struct JSON {
    static void sdk() {
        LDJSON* fallback = LDJSONDeserialize(kJSONDefault.c_str());
        LDJSON* value = LDJSONVariation(g_client, kJSONKey.c_str(), fallback);
        char* text = LDJSONSerialize(value);
        benchmark::DoNotOptimize(text);
        LDFree(text);
        LDFree(value);
        LDFree(fallback);
    }
    static void wrapper() {
        g_wrapper->getJSONVariation(kJSONKey, g_node, kJSONDefault);
        benchmark::DoNotOptimize(g_node);
    }
    static bool reads() {
        return g_wrapper->getJSONVariation(kJSONKey, g_node, kJSONDefault) && g_node.isValid() &&
               nlohmann::json::parse(g_node.stringify(false)) == jsonValue();
    }
};

// The same SDK calls plus the host node a caller needs in the end, built from a copy of the
// text: the least any JSON read can cost.
struct JSONAndNode {
    static void sdk() {
        LDJSON* fallback = LDJSONDeserialize(kJSONDefault.c_str());
        LDJSON* value = LDJSONVariation(g_client, kJSONKey.c_str(), fallback);
        char* text = LDJSONSerialize(value);
        g_node = Qo::JSONNode(std::string(text));
        LDFree(text);
        LDFree(value);
        LDFree(fallback);
        benchmark::DoNotOptimize(g_node);
    }
    static void wrapper() { JSON::wrapper(); }
    static bool reads() { return JSON::reads(); }
};

bool ready(benchmark::State& state) {
    static const bool scripted = [] {
        ldstandin::setFlag(kBoolKey, true);
        ldstandin::setFlag(kIntKey, 42);
        ldstandin::setFlag(kDoubleKey, 0.25);
        ldstandin::setFlag(kStringKey, kStringValue);
        ldstandin::setFlag(kJSONKey, jsonValue());
        return true;
    }();
    (void)scripted;
    if (!qobench::startError().empty()) {
        state.SkipWithError(qobench::startError().c_str());
        return false;
    }
    g_client = qobench::client();
    g_wrapper = &qobench::wrapper();
    return true;
}

// Every SDK result must be released within the call, and the SDK must have seen no misuse;
// otherwise the pair does not measure what it claims.
void checkSDK(benchmark::State& state) {
    if (ldstandin::outstandingAllocations() != 0) {
        state.SkipWithError("SDK results left unreleased");
    } else if (!ldstandin::faults().empty()) {
        state.SkipWithError(("SDK fault: " + ldstandin::faults().front()).c_str());
    }
}

template <typename Pair>
void pairRead(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    if (!Pair::reads()) {
        state.SkipWithError("the wrapper does not read the scripted flag");
        return;
    }
    const auto counts = qobench::pairedAllocationsPerCall(Pair::sdk, Pair::wrapper);
    state.counters["sdk_allocs"] = static_cast<double>(counts.first);
    state.counters["allocs"] = static_cast<double>(counts.second);
    // Lambdas, not function pointers: each side is inlined into its own batch loop.
    qobench::timePair(
        state, [] { Pair::sdk(); }, [] { Pair::wrapper(); });
    checkSDK(state);
}

// The host node's own allocations: the same node built from the flag's text, given ready.
void jsonNodeFromText(benchmark::State& state) {
    const std::string text = jsonValue().dump();
    auto call = [&] {
        Qo::JSONNode node(text);
        benchmark::DoNotOptimize(node);
    };
    state.counters["allocs"] = static_cast<double>(qobench::allocationsPerCall(call));
    for (auto _ : state) {
        call();
    }
}

template <typename Pair>
void registerPair(const std::string& name) {
    benchmark::RegisterBenchmark(("read/" + name).c_str(), pairRead<Pair>);
}

}  // namespace

int main(int argc, char** argv) {
    // Every count of zero below means something only if allocations made inside the shared
    // libraries reach our operator new.
    const std::string text = jsonValue().dump();
    if (qobench::allocationsPerCall([&] { Qo::JSONNode node(text); }, 4, 1) == 0) {
        std::fprintf(stderr, "qo_bench_reads: allocations inside the libraries are not counted\n");
        return 1;
    }
    registerPair<Bool>("bool");
    registerPair<IsFlagEnabled>("isFlagEnabled");
    registerPair<Int>("int");
    registerPair<Double>("double");
    registerPair<String>("string");
    registerPair<JSON>("json");
    registerPair<JSONAndNode>("json-node");
    benchmark::RegisterBenchmark("host/json-node-from-text", jsonNodeFromText);

    return qobench::runBenchmarks(argc, argv);
}
