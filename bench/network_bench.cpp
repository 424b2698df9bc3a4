// The stand-in SDK's network mode against qo-flag-service on loopback, each figure against the
// floor measured inside the same benchmark: the median of one bulk-evaluation round trip on a
// kept-alive connection (measured there, so that random interleaving of the runs cannot leave a
// ratio without its floor).
//
//   network/change-to-listener/sse         from an admin change to the listener's call, over the
//                                          change stream: p50 and p99 over 1,000 changes, 10 ms
//                                          apart, and each in round trips (goal: p99 at most 3)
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
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ldclientapi/Standin.h>
#include <ldclientapi/ldapi.h>

extern char** environ;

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

struct Service {
    pid_t pid = -1;
    std::string folder;
    std::string url;
    std::string log;  // its stderr, one line per request
    std::string error;
};

Service& service() {
    static Service running;
    return running;
}

void startService() {
    Service& s = service();
    char folder[] = "/tmp/qo-network-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        s.error = "cannot make a temporary folder";
        return;
    }
    s.folder = folder;
    s.log = s.folder + "/service.log";
    const std::string data = s.folder + "/flags.json";
    std::ofstream(data) << dataText(0);
    int out[2];
    if (pipe(out) != 0) {
        s.error = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string program = QO_FLAG_SERVICE_PROGRAM;
    std::vector<std::string> args = {program, "--data", data, "--port", "0"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        s.error = "cannot start " + program;
        s.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    pollfd fd{out[0], POLLIN, 0};
    while (s.pid > 0 && poll(&fd, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0)
        s.url = line.substr(prefix.size());
    else if (s.error.empty())
        s.error = "the service did not start: " + line;
}

void stopService() {
    Service& s = service();
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    if (!s.folder.empty())
        std::system(("rm -rf '" + s.folder + "'").c_str());
}

// Bulk evaluations the service has answered so far, by its request log.
std::size_t bulkRequests() {
    std::ifstream in(service().log);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(" POST /ofrep/v1/evaluate/flags ") != std::string::npos)
            ++count;
    return count;
}

// ---- requests -------------------------------------------------------------------------------

size_t ignoreBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// A kept-alive handle for one kind of request.
class Requester {
public:
    Requester(const std::string& method, const std::string& path) {
        curl_ = curl_easy_init();
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_URL, (service().url + path).c_str());
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, ignoreBody);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    }
    ~Requester() {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    long send(const std::string& body) {
        body_ = body;
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
        long status = 0;
        if (curl_easy_perform(curl_) == CURLE_OK)
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

private:
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

// The floor: the median of `count` bulk round trips on one kept-alive connection, in seconds.
double floorSeconds(int count = 300) {
    Requester bulk("POST", "/ofrep/v1/evaluate/flags");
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

void onChange(const char*, int) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(heardMutex);
    ++heard;
    heardAt = now;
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

// Makes one change with `change` and waits (bounded) for the listener: seconds from just before
// the change to the listener's call, or a negative number when it never came.
template <typename Change>
double timeToListener(Change change) {
    std::this_thread::sleep_for(kChangeSpacing);
    std::uint64_t before;
    {
        std::lock_guard<std::mutex> lock(heardMutex);
        before = heard;
    }
    auto start = Clock::now();
    if (!change())
        return -1;
    std::unique_lock<std::mutex> lock(heardMutex);
    if (!heardChanged.wait_for(lock, std::chrono::seconds(10), [&] { return heard > before; }))
        return -1;
    return Seconds(heardAt - start).count();
}

void reportLatencies(benchmark::State& state, const std::vector<double>& samples,
                     const std::vector<double>& trips, double backToBack) {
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

constexpr int kChanges = 1000;

void BM_ChangeToListenerSse(benchmark::State& state) {
    if (!service().error.empty())
        return state.SkipWithError(service().error.c_str());
    ldstandin::setServiceUrl(service().url);
    const double backToBack = floorSeconds();
    Requester bulk("POST", "/ofrep/v1/evaluate/flags");
    LDClient* client = startClient(true);
    if (!client || backToBack <= 0)
        return state.SkipWithError("no streaming client, or no floor");
    Requester put("PUT", std::string("/admin/flags/") + kFlag);
    std::vector<double> samples, trips;
    int value = 1000;
    for (auto _ : state) {
        trips.push_back(pacedRoundTrip(bulk));
        if (trips.back() < 0) {
            state.SkipWithError("a round trip of the floor failed");
            break;
        }
        const std::string body = std::to_string(++value);
        double seconds = timeToListener([&] { return put.send(body) == 200; });
        if (seconds < 0) {
            state.SkipWithError("a change never reached the listener");
            break;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    LDClientClose(client);
    reportLatencies(state, samples, trips, backToBack);
}
BENCHMARK(BM_ChangeToListenerSse)
    ->Name("network/change-to-listener/sse")
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ChangeToListenerInProcess(benchmark::State& state) {
    if (!service().error.empty())
        return state.SkipWithError(service().error.c_str());
    const double backToBack = floorSeconds();
    Requester bulk("POST", "/ofrep/v1/evaluate/flags");
    const std::string data = service().folder + "/in-process.json";
    std::ofstream(data) << dataText(0);
    ldstandin::setServiceUrl("");
    ldstandin::setDataFile(data);
    ldstandin::setDataCheckInterval(std::chrono::milliseconds(1));
    LDClient* client = startClient(true);
    if (!client || backToBack <= 0)
        return state.SkipWithError("no in-process client, or no floor");
    std::vector<double> samples, trips;
    int value = 0;
    for (auto _ : state) {
        trips.push_back(pacedRoundTrip(bulk));
        if (trips.back() < 0) {
            state.SkipWithError("a round trip of the floor failed");
            break;
        }
        const std::string text = dataText(++value);
        double seconds = timeToListener([&] {
            // Written beside and renamed over, so that a data check never reads half a file.
            std::ofstream(data + ".next") << text;
            return std::rename((data + ".next").c_str(), data.c_str()) == 0;
        });
        if (seconds < 0) {
            state.SkipWithError("an edit never reached the listener");
            break;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    LDClientClose(client);
    ldstandin::setDataFile("");
    reportLatencies(state, samples, trips, backToBack);
}
BENCHMARK(BM_ChangeToListenerInProcess)
    ->Name("network/change-to-listener/in-process")
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

constexpr int kBurstChanges = 10000;
constexpr int kBurstClients = 10;

void BM_Burst(benchmark::State& state) {
    if (!service().error.empty())
        return state.SkipWithError(service().error.c_str());
    ldstandin::setServiceUrl(service().url);
    std::vector<LDClient*> clients;
    for (int i = 0; i < kBurstClients; ++i)
        if (LDClient* client = startClient(false))
            clients.push_back(client);
    if (clients.size() != static_cast<std::size_t>(kBurstClients)) {
        for (LDClient* client : clients)
            LDClientClose(client);
        return state.SkipWithError("not every client started");
    }
    Requester put("PUT", std::string("/admin/flags/") + kFlag);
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
    startService();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stopService();
    curl_global_cleanup();
    return 0;
}
