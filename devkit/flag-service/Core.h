#pragma once

// What every connection of the service shares, whatever its socket: the routing of a request to
// its answer, the staged outage, and the open connections that a change of the data or of the
// outage must reach. The sockets themselves are BasicSession's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "FlagStore.h"
#include "Options.h"
#include "Protocol.h"
#include "qo/ThreadSafety.h"

namespace flagservice {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kServerName = "qo-flag-service";

using WallClock = std::chrono::system_clock;

// One line on stderr; lines from different threads never interleave.
void logLine(const std::string& text);

// A line of the request log: `text` after the time it happened, in UTC to the microsecond
// ("2026-12-25T13:36:01.123456Z"). A request happened when the service had all of it: that is
// when a change it asks for is made, and what a client's log can be lined up with.
void logEvent(const std::string& text, WallClock::time_point when = WallClock::now());

// What a request comes to: an answer, the start of a change stream, or (during an outage) a
// connection closed without an answer or held without one.
struct Action {
    enum class Kind { Reply, Stream, Drop, Hold };
    Kind kind = Kind::Reply;
    Response response;
    std::uint64_t since = 0;  // Stream: the data version the client is known to have
};

// An answer with `body` as JSON, or with no body when it is null.
Action reply(unsigned version, int status, const json& body);

// Anything every connection must hear about: a change of the data (streams only), of the staged
// outage, and the end of the service.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void dataChanged() = 0;
    virtual void outageChanged() = 0;
    virtual void shutdown() = 0;
};

// The open connections, and the change streams among them. It holds them weakly: a connection
// that closes is gone from it without a word.
class Hub {
public:
    void add(const std::shared_ptr<Connection>& connection) QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        all_[connection.get()] = connection;
    }
    void addStream(const std::shared_ptr<Connection>& connection) QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        streams_[connection.get()] = connection;
    }
    void remove(Connection* connection) QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        all_.erase(connection);
        streams_.erase(connection);
    }
    std::vector<std::shared_ptr<Connection>> all() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return live(all_);
    }
    std::vector<std::shared_ptr<Connection>> streams() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return live(streams_);
    }
    bool empty() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return all_.empty();
    }

private:
    using Map = std::unordered_map<Connection*, std::weak_ptr<Connection>>;
    static std::vector<std::shared_ptr<Connection>> live(const Map& map) {
        std::vector<std::shared_ptr<Connection>> out;
        out.reserve(map.size());
        for (const auto& entry : map)
            if (auto connection = entry.second.lock())
                out.push_back(std::move(connection));
        return out;
    }

    mutable qo::Mutex mutex_;
    Map all_ QO_GUARDED_BY(mutex_);
    Map streams_ QO_GUARDED_BY(mutex_);
};

// What every connection shares: the data, the keys, the staged outage and the routing.
class Core {
public:
    Core(const Options& options, FlagStore& store)
        : store_(store),
          keys_(options.clientKeys),
          heartbeat_(options.heartbeatMillis),
          tls_(!options.tlsCert.empty()) {}

    void setBaseUrl(std::string url) { baseUrl_ = std::move(url); }
    const std::string& baseUrl() const { return baseUrl_; }
    std::chrono::milliseconds heartbeat() const { return heartbeat_; }
    bool tls() const { return tls_; }
    FlagStore& store() { return store_; }
    Hub& hub() { return hub_; }
    const ClientKeys& keys() const { return keys_; }

    bool stopping() const { return stopping_.load(); }
    void setStopping() { stopping_.store(true); }

    Outage outage() const QO_EXCLUDES(outageMutex_) {
        qo::MutexLock lock(outageMutex_);
        return outage_;
    }

    // Called by the store after each change, on the thread that made it. Each stream is told
    // from here rather than from a pass posted elsewhere, and pushes from here when it is idle:
    // a hop to another thread costs about as much as the push itself. A stream coalesces what it
    // is told, so a burst of changes costs it one write of the newest version it has not sent.
    void dataChanged() {
        for (const auto& stream : hub_.streams())
            stream->dataChanged();
    }

    // `arrival` is the data version when the request came in: a stream that names no version
    // of its own announces every change after it, even when an outage held it.
    Action route(const Request& request, const std::string& peerAddress, std::uint64_t arrival);

private:
    Action admin(const Request& request, std::string_view path, const std::string& peerAddress);
    Action setOutage(const Request& request);
    Action evaluate(const Request& request, std::string_view path, std::string_view query);
    std::uint64_t streamSince(const Request& request, std::string_view query,
                              std::uint64_t arrival) const;

    FlagStore& store_;
    const ClientKeys keys_;
    const std::chrono::milliseconds heartbeat_;
    const bool tls_;
    std::string baseUrl_;
    Hub hub_;
    std::atomic<bool> stopping_{false};
    mutable qo::Mutex outageMutex_;
    Outage outage_ QO_GUARDED_BY(outageMutex_);
};

}  // namespace flagservice
