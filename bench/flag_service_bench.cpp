// qo-flag-service on loopback: the floor is one bulk evaluation round trip on a kept-alive
// connection; the fan-out curve is the time from one admin change until the last of N
// streaming clients has re-fetched its evaluation, for N = 1, 10, 100 and 1,000. Each fan-out
// figure is also given against the floor of the same run: `per_floor` (round trips it costs)
// and `per_sequential` (its share of N sequential round trips; the goal at N = 1,000 is at most
// 0.25, which only a service that serves its streams in parallel can meet). An unchanged poll
// answered by 304 is measured beside the floor.
//
// The clients are libcurl transfers driven by a few threads of this process, each with a multi
// handle of its own; the service runs as its own process, started once for the whole run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kData =
    R"({"flags": {"new-editor": {"value": false, "targets": {"alice": true}},
                  "max-open-tabs": {"value": 8, "targets": {"alice": 12, "bob": 4}},
                  "ratio": {"value": 2.5},
                  "welcome-banner": {"value": "Welcome", "rules": [
                      {"attribute": "country", "in": ["DE", "AT"], "value": "Willkommen"}]},
                  "editor-theme": {"value": {"name": "light", "accent": "#3366ff"}}}})";
const char* const kContext = R"({"context": {"targetingKey": "alice", "country": "DE"}})";

// ---- the service ----

struct Service {
    pid_t pid = -1;
    std::string url;
    std::string dataFile;
    std::string error;
};

Service& service() {
    static Service running;
    return running;
}

void startService() {
    Service& s = service();
    char folder[] = "/tmp/qo-flag-service-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        s.error = "cannot make a temporary folder";
        return;
    }
    s.dataFile = std::string(folder) + "/flags.json";
    std::ofstream(s.dataFile) << kData;
    int out[2];
    if (pipe(out) != 0) {
        s.error = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The per-request log would cost the service more than the answers; it goes nowhere.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = QO_FLAG_SERVICE_PROGRAM;
    std::vector<std::string> args = {program, "--data",         s.dataFile, "--port",
                                     "0",     "--heartbeat-ms", "60000"};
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
    if (!s.dataFile.empty()) {
        std::remove(s.dataFile.c_str());
        rmdir(s.dataFile.substr(0, s.dataFile.rfind('/')).c_str());
    }
}

// ---- requests ----

size_t ignoreBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// A bulk evaluation handle, kept alive across requests like a client's.
CURL* bulkHandle(curl_slist* headers) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, (service().url + "/ofrep/v1/evaluate/flags").c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kContext);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignoreBody);
    return curl;
}

long perform(CURL* curl) {
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// The floor of this run, in seconds per round trip, for the fan-out ratios.
std::atomic<double> floorSeconds{0};

void BM_BulkRoundTrip(benchmark::State& state) {
    if (!service().error.empty())
        return state.SkipWithError(service().error.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    CURL* curl = bulkHandle(headers);
    perform(curl);
    auto start = Clock::now();
    for (auto _ : state) {
        if (perform(curl) != 200) {
            state.SkipWithError("a bulk evaluation failed");
            break;
        }
    }
    std::chrono::duration<double> spent = Clock::now() - start;
    if (state.iterations() > 0)
        floorSeconds = spent.count() / static_cast<double>(state.iterations());
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
}
BENCHMARK(BM_BulkRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_UnchangedPoll304(benchmark::State& state) {
    if (!service().error.empty())
        return state.SkipWithError(service().error.c_str());
    // The tag of the current answer, taken from a first evaluation.
    std::string tag;
    {
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        CURL* curl = bulkHandle(headers);
        curl_easy_setopt(
            curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
                std::string line(data, size * count);
                if (line.rfind("ETag: ", 0) == 0)
                    *static_cast<std::string*>(out) =
                        line.substr(6, line.find_last_not_of("\r\n") - 5);
                return size * count;
            });
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &tag);
        perform(curl);
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("If-None-Match: " + tag).c_str());
    CURL* curl = bulkHandle(headers);
    for (auto _ : state) {
        if (perform(curl) != 304) {
            state.SkipWithError("an unchanged poll was not answered by 304");
            break;
        }
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
}
BENCHMARK(BM_UnchangedPoll304)->Unit(benchmark::kMicrosecond);

// ---- fan-out ----

// One streaming client: its change stream, and the bulk evaluation it makes on each
// refetchEvaluation. Both are transfers of its thread's multi handle.
struct StreamClient {
    CURL* stream = nullptr;
    CURL* fetch = nullptr;
    std::string pending;  // stream text not yet split into events
    bool connected = false;
    bool fetching = false;
    bool again = false;  // an event came while a fetch was in flight
};

// Runs a share of the clients on one thread, until told to stop.
class ClientThread {
public:
    ClientThread(int clients, std::atomic<int>& connected, std::atomic<int>& refetched,
                 std::mutex& mutex, std::condition_variable& changed)
        : connected_(connected), refetched_(refetched), mutex_(mutex), changed_(changed) {
        multi_ = curl_multi_init();
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        clients_.resize(static_cast<std::size_t>(clients));
        for (StreamClient& client : clients_) {
            client.stream = curl_easy_init();
            curl_easy_setopt(client.stream, CURLOPT_URL,
                             (service().url + "/ofrep/v1/events").c_str());
            curl_easy_setopt(client.stream, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(client.stream, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(client.stream, CURLOPT_WRITEFUNCTION, onStream);
            curl_easy_setopt(client.stream, CURLOPT_WRITEDATA, &client);
            curl_easy_setopt(client.stream, CURLOPT_PRIVATE, &client);
            client.fetch = bulkHandle(headers_);
            curl_easy_setopt(client.fetch, CURLOPT_PRIVATE, &client);
            curl_multi_add_handle(multi_, client.stream);
        }
        thread_ = std::thread([this] { run(); });
    }

    ~ClientThread() {
        stop_ = true;
        curl_multi_wakeup(multi_);
        thread_.join();
        for (StreamClient& client : clients_) {
            curl_multi_remove_handle(multi_, client.stream);
            if (client.fetching)
                curl_multi_remove_handle(multi_, client.fetch);
            curl_easy_cleanup(client.stream);
            curl_easy_cleanup(client.fetch);
        }
        curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }

private:
    static size_t onStream(char* data, size_t size, size_t count, void* context) {
        auto* client = static_cast<StreamClient*>(context);
        client->pending.append(data, size * count);
        return size * count;
    }

    void run() {
        while (!stop_) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            for (StreamClient& client : clients_)
                look(client);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                StreamClient* client = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &client);
                if (message->easy_handle == client->fetch) {
                    curl_multi_remove_handle(multi_, client->fetch);
                    client->fetching = false;
                    if (client->again) {
                        client->again = false;
                        startFetch(*client);
                    } else {
                        report(refetched_);
                    }
                }
            }
            curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
        }
    }

    void look(StreamClient& client) {
        if (!client.connected) {
            long status = 0;
            curl_easy_getinfo(client.stream, CURLINFO_RESPONSE_CODE, &status);
            if (status == 200) {
                client.connected = true;
                report(connected_);
            }
        }
        std::size_t end;
        while ((end = client.pending.find("\n\n")) != std::string::npos) {
            bool refetch =
                client.pending.substr(0, end).find("refetchEvaluation") != std::string::npos;
            client.pending.erase(0, end + 2);
            if (!refetch)
                continue;
            if (client.fetching)
                client.again = true;
            else
                startFetch(client);
        }
    }

    void startFetch(StreamClient& client) {
        client.fetching = true;
        curl_multi_add_handle(multi_, client.fetch);
    }

    void report(std::atomic<int>& counter) {
        ++counter;
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::vector<StreamClient> clients_;
    std::atomic<int>& connected_;
    std::atomic<int>& refetched_;
    std::mutex& mutex_;
    std::condition_variable& changed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_FanOut(benchmark::State& state) {
    if (!service().error.empty())
        return state.SkipWithError(service().error.c_str());
    const int clients = static_cast<int>(state.range(0));
    const int threads = clients < 8 ? clients : 8;
    std::atomic<int> connected{0};
    std::atomic<int> refetched{0};
    std::mutex mutex;
    std::condition_variable changed;
    auto waitFor = [&](std::atomic<int>& counter, int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return counter.load() >= count; });
    };
    std::vector<std::unique_ptr<ClientThread>> pool;
    for (int i = 0; i < threads; ++i)
        pool.push_back(
            std::make_unique<ClientThread>(clients / threads + (i < clients % threads ? 1 : 0),
                                           connected, refetched, mutex, changed));
    if (!waitFor(connected, clients))
        return state.SkipWithError("not every stream connected");

    CURL* admin = curl_easy_init();
    curl_easy_setopt(admin, CURLOPT_URL, (service().url + "/admin/flags/ratio").c_str());
    curl_easy_setopt(admin, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(admin, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(admin, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(admin, CURLOPT_WRITEFUNCTION, ignoreBody);
    // Every change must differ from the data as it is, across runs too: an unchanged value is no
    // change, and sends nothing.
    static long change = 0;
    double total = 0;
    for (auto _ : state) {
        refetched = 0;
        std::string value = std::to_string(++change) + ".5";
        curl_easy_setopt(admin, CURLOPT_COPYPOSTFIELDS, value.c_str());
        auto start = Clock::now();
        if (perform(admin) != 200 || !waitFor(refetched, clients)) {
            state.SkipWithError("a change did not reach every client");
            break;
        }
        std::chrono::duration<double> spent = Clock::now() - start;
        state.SetIterationTime(spent.count());
        total += spent.count();
    }
    double floor = floorSeconds.load();
    if (state.iterations() > 0 && floor > 0) {
        double each = total / static_cast<double>(state.iterations());
        state.counters["per_floor"] = each / floor;
        state.counters["per_sequential"] = each / (floor * clients);
    }
    curl_easy_cleanup(admin);
    pool.clear();
}
BENCHMARK(BM_FanOut)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    // Two descriptors per client here, and as many in the service.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    startService();
    benchmark::RunSpecifiedBenchmarks();
    stopService();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
