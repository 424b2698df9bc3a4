// The stand-in SDK's network mode against qo-flag-service on loopback, each figure against the
// floor measured inside the same benchmark: the median of one bulk-evaluation round trip on a
// kept-alive connection (measured there, so that random interleaving of the runs cannot leave a
// ratio without its floor).
//
//   network/change-to-listener/sse         from an admin change to the listener's call, over the
//                                          change stream: p50 and p99 over 1,000 changes, 10 ms
//                                          apart, and each in round trips (goal: p99 at most 3).
//                                          The change is made when the service has the admin
//                                          request, at the time its request log gives; the same
//                                          changes timed from before the request was sent, which
//                                          adds the request's own way to the service, are beside
//                                          them
//   network/change-to-listener/in-process  the same change as an edit of the in-process service's
//                                          data file, beside it (its data check every 1 ms)
//   network/burst                          10,000 admin changes as fast as one connection sends
//                                          them, to 10 streaming clients: how many end on the
//                                          final value, and how many bulk re-fetches the service
//                                          answered meanwhile (goal: all, and far fewer
//                                          re-fetches than changes)
//
// The service runs as a process of its own, started once for the whole run; its request log goes
// to a file, where the burst counts the re-fetches.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ldclientapi/Standin.h>
#include <ldclientapi/ldapi.h>

#include "support/Run.h"
#include "support/ServiceLog.h"
#include "support/ServiceProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

const char* const kFlag = "max-open-tabs";
const char* const kContext = R"({"context": {"targetingKey": "alice"}})";

std::string dataText(int value) {
    return R"({"flags": {"new-editor": {"value": false, "targets": {"alice": true}},
                         "max-open-tabs": {"value": )" +
           std::to_string(value) + R"(},
                         "welcome-banner": {"value": "Welcome"}}})";
}

// ---- the service ----------------------------------------------------------------------------

// The service every benchmark here measures, started by main for the whole run.
qobench::ServiceProcess* g_service = nullptr;

qobench::ServiceProcess& service() {
    return *g_service;
}

// The service's request log lines that hold `text`, from byte `from` on.
std::vector<std::string> loggedRequests(const char* text, std::streamoff from = 0) {
    std::ifstream in(service().logFile());
    in.seekg(from);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            found.push_back(std::move(line));
    return found;
}

// How long the request log is now, to read only what comes after.
std::streamoff logLength() {
    std::ifstream in(service().logFile(), std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// Bulk evaluations the service has answered so far.
std::size_t bulkRequests() {
    return loggedRequests(" POST /ofrep/v1/evaluate/flags ").size();
}

// ---- requests -------------------------------------------------------------------------------

using qobench::Requester;

std::string bulkUrl() {
    return service().url() + "/ofrep/v1/evaluate/flags";
}

std::string adminUrl() {
    return service().url() + "/admin/flags/" + kFlag;
}

// The floor: the median of `count` bulk round trips on one kept-alive connection, in seconds.
double floorSeconds(int count = 300) {
    Requester bulk(bulkUrl());
    bulk.send(kContext);  // the connection is made outside the figure
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (bulk.send(kContext) != 200)
            return 0;
        trips.push_back(Seconds(Clock::now() - start).count());
    }
    std::sort(trips.begin(), trips.end());
    return trips[trips.size() / 2];
}

double percentile(std::vector<double> samples, double share) {
    std::sort(samples.begin(), samples.end());
    auto at = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

// ---- the listener ---------------------------------------------------------------------------

std::mutex heardMutex;
std::condition_variable heardChanged;
std::uint64_t heard = 0;
Clock::time_point heardAt;
long long heardWallMicros = 0;  // the same moment on the clock of the service's log

void onChange(const char*, int) {
    auto now = Clock::now();
    const long long wall = qotest::wallMicros();
    std::lock_guard<std::mutex> lock(heardMutex);
    ++heard;
    heardAt = now;
    heardWallMicros = wall;
    heardChanged.notify_all();
}

// A streaming client for alice, started with the SDK's own calls; null when none started.
LDClient* startClient(bool listen) {
    LDConfig* config = LDConfigNew("bench-key");
    LDClient* client = LDClientInit(config, LDUserNew("alice"), 10000);
    if (client && !LDClientIsInitialized(client)) {
        LDClientClose(client);
        return nullptr;
    }
    if (client && listen)
        LDClientRegisterFeatureFlagListener(client, kFlag, onChange);
    return client;
}

// Changes of the latency figures are at least twice this far apart: changes that follow each
// other closer are a burst, whose re-fetches the client spaces on purpose (the burst figure
// measures those). Threads woken after a pause are slower than busy ones, so the floor of these
// figures is a round trip made after the same pause, one before each change.
constexpr auto kChangeSpacing = std::chrono::milliseconds(5);

// One bulk round trip after the pause a change gets, in seconds; negative when it failed.
double pacedRoundTrip(Requester& bulk) {
    std::this_thread::sleep_for(kChangeSpacing);
    auto start = Clock::now();
    if (bulk.send(kContext) != 200)
        return -1;
    return Seconds(Clock::now() - start).count();
}

// When the listener heard a change: seconds from just before the change was asked for, negative
// when it never came, and the wall clock's microseconds at the call.
struct Heard {
    double seconds = -1;
    long long wallMicros = 0;
};

// Makes one change with `change` and waits (bounded) for the listener.
template <typename Change>
Heard timeToListener(Change change) {
    std::this_thread::sleep_for(kChangeSpacing);
    std::uint64_t before;
    {
        std::lock_guard<std::mutex> lock(heardMutex);
        before = heard;
    }
    auto start = Clock::now();
    if (!change())
        return {};
    std::unique_lock<std::mutex> lock(heardMutex);
    if (!heardChanged.wait_for(lock, std::chrono::seconds(10), [&] { return heard > before; }))
        return {};
    return {Seconds(heardAt - start).count(), heardWallMicros};
}

// Listener latencies of a run of changes, and the floor's round trip made before each.
struct Latencies {
    std::vector<double> samples;
    std::vector<double> trips;
    std::vector<long long> heardWallMicros;  // of each sample
};

// One change per iteration: a round trip of the floor, then the change that `prepare` makes
// ready (outside the timed part) and its time to the listener. `lost` is the error for a change
// that never reached it.
template <typename Prepare>
Latencies timeChanges(benchmark::State& state, Prepare prepare, const char* lost) {
    Requester bulk(bulkUrl());
    Latencies got;
    for (auto _ : state) {
        const double trip = pacedRoundTrip(bulk);
        if (trip < 0) {
            state.SkipWithError("a round trip of the floor failed");
            break;
        }
        got.trips.push_back(trip);
        auto change = prepare();
        const Heard heard = timeToListener(change);
        if (heard.seconds < 0) {
            state.SkipWithError(lost);
            break;
        }
        state.SetIterationTime(heard.seconds);
        got.samples.push_back(heard.seconds);
        got.heardWallMicros.push_back(heard.wallMicros);
    }
    return got;
}

void reportLatencies(benchmark::State& state, const Latencies& got, double backToBack) {
    const std::vector<double>& samples = got.samples;
    const std::vector<double>& trips = got.trips;
    if (samples.empty() || trips.empty())
        return;
    const double p50 = percentile(samples, 0.50), p99 = percentile(samples, 0.99);
    const double floor = percentile(trips, 0.50);
    state.counters["floor_us"] = floor * 1e6;
    state.counters["back_to_back_floor_us"] = backToBack * 1e6;
    state.counters["floor_p99_us"] = percentile(trips, 0.99) * 1e6;
    state.counters["p50_us"] = p50 * 1e6;
    state.counters["p99_us"] = p99 * 1e6;
    state.counters["p50_per_floor"] = p50 / floor;
    state.counters["p99_per_floor"] = p99 / floor;
    state.counters["changes"] = static_cast<double>(samples.size());
}

// The same changes timed from when the service had each admin request, by the arrival times of
// the PUT lines its log gained from `logFrom` on. Reported only when there is one line for each
// change: the service writes a line once its answer is sent, so the last may still be on its way.
void reportFromChange(benchmark::State& state, const Latencies& got, std::streamoff logFrom) {
    std::vector<std::string> puts;
    for (int attempt = 0; attempt < 100; ++attempt) {
        puts = loggedRequests(" PUT /admin/flags/", logFrom);
        if (puts.size() >= got.samples.size())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (got.samples.empty() || puts.size() != got.samples.size())
        return;
    std::vector<double> fromChange;
    for (std::size_t i = 0; i < puts.size(); ++i) {
        const long long arrived = qotest::loggedMicros(puts[i]);
        if (arrived < 0)
            return;
        fromChange.push_back(static_cast<double>(got.heardWallMicros[i] - arrived) / 1e6);
    }
    const double p50 = percentile(fromChange, 0.50), p99 = percentile(fromChange, 0.99);
    const double floor = percentile(got.trips, 0.50);
    state.counters["from_change_p50_us"] = p50 * 1e6;
    state.counters["from_change_p99_us"] = p99 * 1e6;
    state.counters["from_change_p50_per_floor"] = p50 / floor;
    state.counters["from_change_p99_per_floor"] = p99 / floor;
}

constexpr int kChanges = 1000;

void BM_ChangeToListenerSse(benchmark::State& state) {
    if (!service().error().empty())
        return state.SkipWithError(service().error().c_str());
    ldstandin::setServiceUrl(service().url());
    const double backToBack = floorSeconds();
    LDClient* client = startClient(true);
    if (!client || backToBack <= 0)
        return state.SkipWithError("no streaming client, or no floor");
    Requester put(adminUrl(), "PUT");
    const std::streamoff logFrom = logLength();
    int value = 1000;
    Latencies got = timeChanges(
        state,
        [&] {
            std::string body = std::to_string(++value);
            return [&put, body] { return put.send(body) == 200; };
        },
        "a change never reached the listener");
    LDClientClose(client);
    reportLatencies(state, got, backToBack);
    reportFromChange(state, got, logFrom);
}
BENCHMARK(BM_ChangeToListenerSse)
    ->Name("network/change-to-listener/sse")
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ChangeToListenerInProcess(benchmark::State& state) {
    if (!service().error().empty())
        return state.SkipWithError(service().error().c_str());
    const double backToBack = floorSeconds();
    const std::string data = service().folder() + "/in-process.json";
    std::ofstream(data) << dataText(0);
    ldstandin::setServiceUrl("");
    ldstandin::setDataFile(data);
    ldstandin::setDataCheckInterval(std::chrono::milliseconds(1));
    LDClient* client = startClient(true);
    if (!client || backToBack <= 0)
        return state.SkipWithError("no in-process client, or no floor");
    int value = 0;
    Latencies got = timeChanges(
        state,
        [&] {
            std::string text = dataText(++value);
            return [&data, text] {
                // Written beside and renamed over, so that a data check never reads half a file.
                std::ofstream(data + ".next") << text;
                return std::rename((data + ".next").c_str(), data.c_str()) == 0;
            };
        },
        "an edit never reached the listener");
    LDClientClose(client);
    ldstandin::setDataFile("");
    reportLatencies(state, got, backToBack);
}
BENCHMARK(BM_ChangeToListenerInProcess)
    ->Name("network/change-to-listener/in-process")
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

constexpr int kBurstChanges = 10000;
constexpr int kBurstClients = 10;

void BM_Burst(benchmark::State& state) {
    if (!service().error().empty())
        return state.SkipWithError(service().error().c_str());
    ldstandin::setServiceUrl(service().url());
    std::vector<LDClient*> clients;
    for (int i = 0; i < kBurstClients; ++i)
        if (LDClient* client = startClient(false))
            clients.push_back(client);
    if (clients.size() != static_cast<std::size_t>(kBurstClients)) {
        for (LDClient* client : clients)
            LDClientClose(client);
        return state.SkipWithError("not every client started");
    }
    Requester put(adminUrl(), "PUT");
    static int round = 0;
    const int base = 100000 * ++round;
    const int last = base + kBurstChanges;
    std::size_t final = 0;
    std::size_t refetches = 0;
    for (auto _ : state) {
        const std::size_t before = bulkRequests();
        auto start = Clock::now();
        for (int value = base + 1; value <= last; ++value) {
            if (put.send(std::to_string(value)) != 200) {
                state.SkipWithError("an admin change failed");
                break;
            }
        }
        // Bounded: a client that never gets there is counted as one that lost the final value.
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (true) {
            final = 0;
            for (LDClient* client : clients)
                final += LDIntVariation(client, kFlag, -1) == last ? 1 : 0;
            if (final == clients.size() || Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.SetIterationTime(Seconds(Clock::now() - start).count());
        refetches = bulkRequests() - before;
    }
    for (LDClient* client : clients)
        LDClientClose(client);
    state.counters["changes"] = kBurstChanges;
    state.counters["clients"] = kBurstClients;
    state.counters["clients_final"] = static_cast<double>(final);
    state.counters["refetches"] = static_cast<double>(refetches);
    state.counters["refetches_per_change"] =
        static_cast<double>(refetches) / static_cast<double>(kBurstChanges);
}
BENCHMARK(BM_Burst)
    ->Name("network/burst")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ldstandin::setJournaling(false);
    int status = 0;
    {
        // Its log is kept: the burst counts the re-fetches in it.
        qobench::ServiceProcess started({dataText(0), {}, true});
        g_service = &started;
        status = qobench::runBenchmarks(argc, argv);
    }
    curl_global_cleanup();
    return status;
}
