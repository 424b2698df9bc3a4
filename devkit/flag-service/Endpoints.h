#pragma once

// The service's endpoints apart from any socket: what each request comes to, and what every
// connection shares to answer it (the data, the client keys, the staged outage and the open
// connections). The sockets themselves are the sessions'.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "Access.h"
#include "Admin.h"
#include "BulkAnswers.h"
#include "ChangeLog.h"
#include "Connections.h"
#include "Cors.h"
#include "FlagStore.h"
#include "Options.h"
#include "StreamToken.h"
#include "qo/ThreadSafety.h"

namespace flagservice {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kServerName = "qo-flag-service";

// Request bodies larger than this are refused with 413 before they are read, and headers larger
// than this with 431.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// What a request comes to: an answer, the start of a change stream or of the console's status
// stream, or (during an outage) a connection closed without an answer or held without one.
struct Action {
    enum class Kind { Reply, Stream, Drop, Hold, ConsoleStream };
    Kind kind = Kind::Reply;
    Response response;
    std::uint64_t since = 0;  // Stream: the data version the client is known to have
    // Reply: when set, the answer is this one, composed before, and `response` is empty.
    std::shared_ptr<const PreparedAnswer> prepared;
};

// An answer with `body` as JSON, or with no body when it is null.
Action reply(unsigned version, int status, const json& body);
// 405 naming the methods the path takes.
Action notAllowed(unsigned version, const char* allow);

class Endpoints {
public:
    Endpoints(const Options& options, FlagStore& store);

    std::chrono::milliseconds heartbeat() const { return heartbeat_; }
    FlagStore& store() { return store_; }
    Connections& connections() { return connections_; }
    // What the console shows: the recent changes, and the consoles following them (each is one
    // of connections() as well).
    ChangeLog& changes() { return changes_; }
    Connections& consoles() { return consoles_; }

    bool stopping() const { return stopping_.load(); }
    void setStopping() { stopping_.store(true); }

    Outage outage() const QO_EXCLUDES(outageMutex_) {
        qo::MutexLock lock(outageMutex_);
        return outage_;
    }
    // Whether the staged outage hangs the service: what a stream asks before each write, and a
    // held request when the outage changes. Read without the lock that ten thousand streams
    // written at once would meet on.
    bool hung() const { return hung_.load(std::memory_order_relaxed); }

    // The data version being served, as this thread sees it: the same object on every thread
    // until the data changes.
    const std::shared_ptr<const Published>& published() QO_EXCLUDES(publishedMutex_);

    // Called by the store after each change, on the thread that made it. Each stream is told from
    // here and writes on its own thread, so that the streams are written by all threads at once
    // and the change's request is answered without waiting for them. A stream coalesces what it
    // is told, so a burst of changes costs it one write of the newest version it has not sent.
    void dataChanged() QO_EXCLUDES(publishedMutex_);

    // Each console is told when what it shows may have changed; it sends only what did.
    void statusChanged() {
        for (const auto& console : consoles_.streams())
            console->dataChanged();
    }

    // `arrival` is the data version when the request came in: a stream that names no version
    // of its own announces every change after it, even when an outage held it.
    Action route(const Request& request, const std::string& peerAddress, std::uint64_t arrival);
    // What a request comes to on a connection taken while the service had as many open as it
    // may serve: the admin API answers (but for the console's stream), so that an operator can
    // still end the outage that filled them; anything else is told to come back shortly.
    Action routeOverCapacity(const Request& request, const std::string& peerAddress);

private:
    Action admin(const Request& request, std::string_view path, const std::string& peerAddress);
    Action serveOfrep(const Request& request, std::string_view path, std::string_view query,
                      std::uint64_t arrival);
    bool authorized(const Request& request, bool events, std::string_view query) const;
    Action setOutage(const Request& request);
    Action evaluate(const Request& request, std::string_view path);
    Action evaluateBulk(const Request& request);
    struct ThreadView;
    ThreadView& threadView() QO_EXCLUDES(publishedMutex_);
    std::shared_ptr<const Published> sharedPublished() QO_EXCLUDES(publishedMutex_);
    std::uint64_t streamSince(const Request& request, std::string_view query,
                              std::uint64_t arrival) const;

    FlagStore& store_;
    const ClientKeys keys_;
    const CorsPolicy cors_;
    const StreamTokens streamTokens_;
    const std::chrono::milliseconds heartbeat_;
    Connections connections_;
    ChangeLog changes_;
    Connections consoles_;
    std::atomic<bool> stopping_{false};
    mutable qo::Mutex outageMutex_;
    Outage outage_ QO_GUARDED_BY(outageMutex_);
    std::atomic<bool> hung_{false};  // outage_ is a hang; set with it
    // Which Endpoints a thread's view belongs to: a number no other Endpoints had.
    const std::uint64_t viewId_;
    qo::Mutex publishedMutex_;
    std::shared_ptr<const Published> published_ QO_GUARDED_BY(publishedMutex_);
};

}  // namespace flagservice
