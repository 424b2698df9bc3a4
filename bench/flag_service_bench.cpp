// qo-flag-service on loopback: the floor is one bulk evaluation round trip on a kept-alive
// connection; the fan-out curve is the time from one admin change until the last of N
// streaming clients has re-fetched its evaluation, for N = 1, 10, 100 and 1,000. Each fan-out
// figure is also given against a floor measured just before it: `per_floor` (round trips it costs)
// and `per_sequential` (its share of N sequential round trips; the goal at N = 1,000 is at most
// 0.25, which only a service that serves its streams in parallel can meet). An unchanged poll
// answered by 304 is measured beside the floor.
//
// The clients are libcurl transfers driven by a few threads of this process, each with a multi
// handle of its own; the service runs as its own process, started once for the whole run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Run.h"
#include "support/ServiceProcess.h"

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

// The service every benchmark here measures, started by main for the whole run.
qobench::ServiceProcess* g_service = nullptr;

qobench::ServiceProcess& service() {
    return *g_service;
}

// A bulk evaluation for alice, kept alive across requests like a client's.
std::unique_ptr<qobench::Requester> bulkRequester(const std::vector<std::string>& headers = {}) {
    auto bulk = std::make_unique<qobench::Requester>(service().url() + "/ofrep/v1/evaluate/flags",
                                                     "POST", headers);
    bulk->setBody(kContext);
    return bulk;
}

void BM_BulkRoundTrip(benchmark::State& state) {
    if (!service().error().empty())
        return state.SkipWithError(service().error().c_str());
    auto bulk = bulkRequester();
    bulk->perform();
    for (auto _ : state) {
        if (bulk->perform() != 200) {
            state.SkipWithError("a bulk evaluation failed");
            break;
        }
    }
}
BENCHMARK(BM_BulkRoundTrip)->Unit(benchmark::kMicrosecond);

// One bulk round trip on a kept-alive connection, the median of `count`, in seconds (0 when one
// failed). Each fan-out figure takes its own, just before it: with the runs interleaved at random,
// the floor benchmark may not have run yet.
double medianRoundTrip(int count = 200) {
    auto bulk = bulkRequester();
    bulk->perform();  // the connection is made outside the figure
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (bulk->perform() != 200)
            return 0;
        trips.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::nth_element(trips.begin(), trips.begin() + count / 2, trips.end());
    return trips[count / 2];
}

void BM_UnchangedPoll304(benchmark::State& state) {
    if (!service().error().empty())
        return state.SkipWithError(service().error().c_str());
    // The tag of the current answer, taken from a first evaluation.
    std::string tag;
    {
        auto first = bulkRequester();
        curl_easy_setopt(
            first->handle(), CURLOPT_HEADERFUNCTION,
            +[](char* data, size_t size, size_t count, void* out) {
                std::string line(data, size * count);
                if (line.rfind("ETag: ", 0) == 0)
                    *static_cast<std::string*>(out) =
                        line.substr(6, line.find_last_not_of("\r\n") - 5);
                return size * count;
            });
        curl_easy_setopt(first->handle(), CURLOPT_HEADERDATA, &tag);
        first->perform();
    }
    auto poll = bulkRequester({"If-None-Match: " + tag});
    for (auto _ : state) {
        if (poll->perform() != 304) {
            state.SkipWithError("an unchanged poll was not answered by 304");
            break;
        }
    }
}
BENCHMARK(BM_UnchangedPoll304)->Unit(benchmark::kMicrosecond);

// ---- fan-out ----

// One streaming client: its change stream, and the bulk evaluation it makes on each
// refetchEvaluation. Both are transfers of its thread's multi handle.
struct StreamClient {
    CURL* stream = nullptr;
    std::unique_ptr<qobench::Requester> fetch;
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
        clients_.resize(static_cast<std::size_t>(clients));
        for (StreamClient& client : clients_) {
            client.stream = curl_easy_init();
            curl_easy_setopt(client.stream, CURLOPT_URL,
                             (service().url() + "/ofrep/v1/events").c_str());
            curl_easy_setopt(client.stream, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(client.stream, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(client.stream, CURLOPT_WRITEFUNCTION, onStream);
            curl_easy_setopt(client.stream, CURLOPT_WRITEDATA, &client);
            curl_easy_setopt(client.stream, CURLOPT_PRIVATE, &client);
            client.fetch = bulkRequester();
            curl_easy_setopt(client.fetch->handle(), CURLOPT_PRIVATE, &client);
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
                curl_multi_remove_handle(multi_, client.fetch->handle());
            curl_easy_cleanup(client.stream);
            client.fetch.reset();
        }
        curl_multi_cleanup(multi_);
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
                if (message->easy_handle == client->fetch->handle()) {
                    curl_multi_remove_handle(multi_, client->fetch->handle());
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
        curl_multi_add_handle(multi_, client.fetch->handle());
    }

    void report(std::atomic<int>& counter) {
        ++counter;
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    CURLM* multi_ = nullptr;
    std::vector<StreamClient> clients_;
    std::atomic<int>& connected_;
    std::atomic<int>& refetched_;
    std::mutex& mutex_;
    std::condition_variable& changed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_FanOut(benchmark::State& state) {
    if (!service().error().empty())
        return state.SkipWithError(service().error().c_str());
    const int clients = static_cast<int>(state.range(0));
    const int threads = clients < 8 ? clients : 8;
    const double floor = medianRoundTrip();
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

    qobench::Requester admin(service().url() + "/admin/flags/ratio", "PUT");
    // Every change must differ from the data as it is, across runs too: an unchanged value is no
    // change, and sends nothing.
    static long change = 0;
    double total = 0;
    for (auto _ : state) {
        refetched = 0;
        std::string value = std::to_string(++change) + ".5";
        admin.setBody(value);
        auto start = Clock::now();
        if (admin.perform() != 200 || !waitFor(refetched, clients)) {
            state.SkipWithError("a change did not reach every client");
            break;
        }
        std::chrono::duration<double> spent = Clock::now() - start;
        state.SetIterationTime(spent.count());
        total += spent.count();
    }
    if (state.iterations() > 0 && floor > 0) {
        double each = total / static_cast<double>(state.iterations());
        state.counters["per_floor"] = each / floor;
        state.counters["per_sequential"] = each / (floor * clients);
    }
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

// ---- a change to 10,000 open streams ----

// The service's resident memory, in bytes (0 when it cannot be read).
double residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

// Streams that only listen: plain sockets, read by a few threads with an epoll set each, so that
// the client's own cost per stream is one read of each event. A stream has heard of a change once
// it has read an event since the change was asked for.
class StreamListeners {
public:
    StreamListeners(int port, int count, int threads) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET /ofrep/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
        timeval patience{10, 0};
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) {
                error_ = std::string("cannot open a socket: ") + std::strerror(errno);
                return;
            }
            fds_.push_back(fd);
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            // One by one, each until its stream's header came: the service has registered the
            // stream by then, and the listening socket's backlog never fills.
            char header[512];
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, request.data(), request.size(), 0) !=
                    static_cast<ssize_t>(request.size()) ||
                ::recv(fd, header, sizeof header, 0) <= 0) {
                error_ = "stream " + std::to_string(i) + " did not open: " + std::strerror(errno);
                return;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        for (int t = 0; t < threads; ++t) {
            int set = epoll_create1(0);
            sets_.push_back(set);
            for (std::size_t i = static_cast<std::size_t>(t); i < fds_.size();
                 i += static_cast<std::size_t>(threads)) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = fds_[i];
                epoll_ctl(set, EPOLL_CTL_ADD, fds_[i], &event);
            }
            threads_.emplace_back([this, set] { listen(set); });
        }
    }

    ~StreamListeners() {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
        for (int set : sets_)
            ::close(set);
        for (int fd : fds_)
            ::close(fd);
    }

    const std::string& error() const { return error_; }

    // From now on, streams count as they read an event.
    void expectEvents() {
        heard_ = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        lastHeard_ = Clock::time_point{};
    }
    // Waits (bounded) until every stream heard; when the last one did, or nothing. The time is
    // what is waited for: the count reaches the end a moment before its reader notes the time.
    std::optional<Clock::time_point> waitForAll(std::chrono::seconds limit) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (lastHeard_ != Clock::time_point{})
                    return lastHeard_;
            }
            if (Clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    void listen(int set) {
        epoll_event events[256];
        char text[4096];
        while (!stop_) {
            int ready = epoll_wait(set, events, 256, 50);
            for (int i = 0; i < ready; ++i) {
                ssize_t got = ::recv(events[i].data.fd, text, sizeof text, 0);
                if (got <= 0 ||
                    !memmem(text, static_cast<std::size_t>(got), "refetchEvaluation", 17))
                    continue;
                if (heard_.fetch_add(1) + 1 == static_cast<int>(fds_.size())) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lastHeard_ = Clock::now();
                }
            }
        }
    }

    std::vector<int> fds_;
    std::vector<int> sets_;
    std::vector<std::thread> threads_;
    std::atomic<int> heard_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Clock::time_point lastHeard_;
    std::string error_;
};

// The time from an admin change until the last of 10,000 streams has read its event, with what
// the admin request itself took and what an open stream costs the service in memory (its resident
// memory before and after they opened, over their number). The second argument is the service's
// serving threads: each stream's write is a loopback send of several microseconds in the kernel,
// so 10,000 of them are tens of milliseconds of work, which a service kept for that many streams
// is given threads for; the default of four is measured beside it.
void BM_ChangeToStreams(benchmark::State& state) {
    // A service of its own, started for this figure: memory that an earlier figure's clients
    // left to the allocator would be taken again by these streams without showing.
    const std::string threads = std::to_string(state.range(1));
    qobench::ServiceProcess own({kData, {"--heartbeat-ms", "60000", "--threads", threads}});
    if (!own.error().empty())
        return state.SkipWithError(own.error().c_str());
    const int streams = static_cast<int>(state.range(0));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(streams) + 200)
        return state.SkipWithError(("the descriptor limit (" + std::to_string(limit.rlim_cur) +
                                    ") is below the streams this needs")
                                       .c_str());
    const int port = std::stoi(own.url().substr(own.url().rfind(':') + 1));
    const double before = residentBytes(own.pid());
    auto listeners = std::make_unique<StreamListeners>(port, streams, 4);
    const double perStream = (residentBytes(own.pid()) - before) / streams;
    if (!listeners->error().empty())
        return state.SkipWithError(listeners->error().c_str());

    qobench::Requester admin(own.url() + "/admin/flags/ratio", "PUT");
    static long change = 1000000;
    std::vector<double> answered;
    for (auto _ : state) {
        admin.setBody(std::to_string(++change) + ".5");
        listeners->expectEvents();
        auto start = Clock::now();
        long status = admin.perform();
        answered.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        auto last = listeners->waitForAll(std::chrono::seconds(30));
        if (status != 200 || !last) {
            state.SkipWithError("a change did not reach every stream");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*last - start).count());
    }
    std::sort(answered.begin(), answered.end());
    if (!answered.empty())
        state.counters["admin_answer_ms"] = answered[answered.size() / 2];
    state.counters["bytes_per_stream"] = perStream;
    state.counters["streams"] = streams;
    state.counters["threads"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_ChangeToStreams)
    ->Args({10000, 8})
    ->Args({10000, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    // Two descriptors per client here, and as many in the service (10,000 streams at most); the
    // service inherits the limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 0;
    {
        qobench::ServiceProcess started({kData, {"--heartbeat-ms", "60000"}});
        g_service = &started;
        status = qobench::runBenchmarks(argc, argv);
    }
    curl_global_cleanup();
    return status;
}
