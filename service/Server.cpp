/*
 * Serves flag evaluations, a change stream and a loopback admin API over HTTP or TLS on 127.0.0.1.
 * An accepted socket becomes a Session bound to one io_context; it reads a request, asks
 * Core::route for an Action and then answers, streams, holds or closes. Core carries what sessions
 * on different threads share: the store, the keys, the staged outage and the Hub of connections. A
 * data change travels from the store's listener through Core::dataChanged to the streaming
 * sessions, an outage change through Hub::all. Server::open must succeed before run, which blocks
 * until a signal leads to Impl::stop.
 */
#include "Server.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/filesystem/path.hpp>

#include "Protocol.h"
#include "qo/ThreadSafety.h"

namespace flagservice {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

void logLine(const std::string& text) {
    // One write per line: stderr is unbuffered, and a line written in pieces could interleave
    // with another thread's.
    std::string line = text + '\n';
    // One mutex for all callers, created on the first call; the line is already assembled by then,
    // so the lock covers nothing but the write.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

constexpr const char* kServerName = "qo-flag-service";
constexpr std::string_view kEventsPath = "/ofrep/v1/events";
constexpr std::string_view kBulkPath = "/ofrep/v1/evaluate/flags";
// The trailing slash is what tells a single-flag request from a bulk one: the bulk path has to
// match exactly, while anything after this prefix is taken as the flag key.
constexpr std::string_view kSinglePrefix = "/ofrep/v1/evaluate/flags/";
constexpr std::string_view kAdminFlagsPrefix = "/admin/flags/";
// Handed to each request's parser in readRequest; a header beyond it is answered with 431 in
// failRead.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// An idle keep-alive connection, or one that sends its request too slowly, is closed after this.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Set before the TLS handshake begins, so a peer that connects and then stays silent does not hold
// its descriptor open; readRequest replaces it with the idle timeout.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// After a signal, streams get this long to send their last chunk before the program ends.
constexpr auto kShutdownGrace = std::chrono::milliseconds(300);

// A text shorter than the prefix gives a shorter substr, which compares unequal, so no length
// check is needed first.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Compact output in which bytes that are not UTF-8 are replaced rather than thrown on. Error
// bodies echo text taken straight from the request, such as the raw key in evaluate, and an
// exception there would escape from a connection's handler.
std::string dumpJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Relies on dump's default strict handling, which throws on text that is not UTF-8; dumpJson turns
// that off, so it could not serve as this test.
bool validUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// What a request comes to: an answer, the start of a change stream, or (during an outage) a
// connection closed without an answer or held without one.
struct Action {
    // Session::handle switches over these. Just Reply uses the response, and just Stream uses
    // `since`.
    enum class Kind { Reply, Stream, Drop, Hold };
    Kind kind = Kind::Reply;
    Response response;
    std::uint64_t since = 0;  // Stream: the data version the client is known to have
};

// Builds a complete answer except for the length and the keep-alive choice, which Session::send
// adds. A null body leaves out the content type as well; evaluate uses that for its 304 and for a
// 200 whose body it has already serialized.
Action reply(unsigned version, int status, const json& body) {
    Action action;
    action.response.version(version);
    action.response.result(static_cast<unsigned>(status));
    action.response.set(http::field::server, kServerName);
    if (!body.is_null()) {
        action.response.set(http::field::content_type, "application/json");
        action.response.body() = dumpJson(body);
    }
    return action;
}

// A 405 has to name the permitted methods in its Allow header, so the same text goes into both the
// header and the error message.
Action notAllowed(unsigned version, const char* allow) {
    Action action = reply(version, 405, {{"errorDetails", std::string("use ") + allow}});
    action.response.set(http::field::allow, allow);
    return action;
}

// Anything every connection must hear about: a change of the data (streams only), of the staged
// outage, and the end of the service.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void dataChanged() = 0;
    virtual void outageChanged() = 0;
    virtual void shutdown() = 0;
};

// Registry of open connections, reachable from any thread. It holds weak pointers, so being listed
// does not keep a session alive; a session's destructor takes its entries out. The maps are keyed
// by raw address because shared_from_this no longer works inside a destructor. Streams are listed
// in both maps, which spares a data change from walking the connections that would ignore it.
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
    // Returns owning pointers so that the caller can notify connections after the lock is
    // released. If the caller ends up dropping the last reference, ~Session calls remove, which
    // takes this same mutex and would deadlock were it still held.
    std::vector<std::shared_ptr<Connection>> all() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return live(all_);
    }
    std::vector<std::shared_ptr<Connection>> streams() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return live(streams_);
    }
    // Counts entries, not live objects: a connection is listed until its destructor has run
    // remove. Impl::waitForConnections depends on that to know that the sessions are really gone.
    bool empty() const QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(mutex_);
        return all_.empty();
    }

private:
    using Map = std::unordered_map<Connection*, std::weak_ptr<Connection>>;
    // An entry can outlast its object's last reference for a moment, between the count reaching
    // zero and the destructor's call to remove; lock() then gives null and the entry is skipped.
    // The caller must hold the mutex.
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

    // Must be called before any connection is served: evaluate reads the string from the
    // connections' threads without a lock. Impl::open sets it ahead of its first accept.
    void setBaseUrl(std::string url) { baseUrl_ = std::move(url); }
    const std::string& baseUrl() const { return baseUrl_; }
    std::chrono::milliseconds heartbeat() const { return heartbeat_; }
    bool tls() const { return tls_; }
    FlagStore& store() { return store_; }
    Hub& hub() { return hub_; }
    const ClientKeys& keys() const { return keys_; }

    // Atomic because stop sets it on the main context while sessions on other threads look at it
    // before reading another request or keeping a connection open.
    bool stopping() const { return stopping_.load(); }
    void setStopping() { stopping_.store(true); }

    // Hands out a copy, so a caller works with one consistent mode, status and retry value even if
    // another request stages a new outage meanwhile.
    Outage outage() const QO_EXCLUDES(outageMutex_) {
        qo::MutexLock lock(outageMutex_);
        return outage_;
    }

    // Called by the store after each change, on the thread that made it. Each stream is told
    // from here rather than from a pass posted elsewhere: a hop to another thread costs about as
    // much as the push itself. A stream coalesces what it is told, so a burst of changes costs
    // it one write of the newest version it has not sent.
    void dataChanged() {
        for (const auto& stream : hub_.streams())
            stream->dataChanged();
    }

    // `arrival` is the data version when the request came in: a stream that names no version
    // of its own announces every change after it, even when an outage held it.
    Action route(const Request& request, const std::string& peerAddress, std::uint64_t arrival);

private:
    // The admin paths: the loopback test comes first, then the outage endpoint, then put and
    // delete of a single flag.
    Action admin(const Request& request, std::string_view path, const std::string& peerAddress);
    Action setOutage(const Request& request);
    Action evaluate(const Request& request, std::string_view path, std::string_view query);
    // Picks the version a new stream starts from, trying the Last-Event-ID header, then `since` in
    // the query, then the arrival version.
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

// The order of the checks is the contract. Admin paths come first, so an outage can still be
// lifted while one is staged. Unknown paths get their 404 even during an outage. The outage comes
// before the key check, so a client meets it whether or not its key is valid. Methods are looked
// at last. A held request passes through here again with its original `arrival` once the outage
// changes.
Action Core::route(const Request& request, const std::string& peerAddress, std::uint64_t arrival) {
    std::string_view target(request.target().data(), request.target().size());
    std::size_t question = target.find('?');
    // Without a question mark `question` is npos and substr takes the whole target. For
    // "/ofrep/v1/events?since=7" the path is "/ofrep/v1/events" and the query "since=7". Both are
    // views into the request, which must outlive them.
    std::string_view path = target.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    unsigned version = request.version();

    if (startsWith(path, "/admin/"))
        return admin(request, path, peerAddress);
    bool events = path == kEventsPath;
    if (!events && path != kBulkPath && !startsWith(path, kSinglePrefix))
        return reply(version, 404, {{"errorDetails", "no such endpoint"}});

    // One copy for all the tests below; asking again for each could see two different outages
    // within a single request.
    Outage staged = outage();
    if (staged.mode == Outage::Mode::Drop)
        return Action{Action::Kind::Drop, {}, 0};
    if (staged.mode == Outage::Mode::Hang)
        return Action{Action::Kind::Hold, {}, 0};
    if (staged.mode == Outage::Mode::Status) {
        Action action =
            reply(version, staged.status, {{"errorDetails", "the service is staging an outage"}});
        if (staged.retryAfter)
            action.response.set(http::field::retry_after, std::to_string(*staged.retryAfter));
        return action;
    }

    auto authorization = request[http::field::authorization];
    if (!keys_.accepts(std::string_view(authorization.data(), authorization.size()))) {
        Action action = reply(version, 401,
                              {{"errorDetails",
                                "send a valid client key as \"Authorization: "
                                "Bearer KEY\""}});
        action.response.set(http::field::www_authenticate, "Bearer");
        return action;
    }

    if (events) {
        if (request.method() != http::verb::get)
            return notAllowed(version, "GET");
        // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1. The stream is
        // sent in chunks, which HTTP/1.0 does not have.
        if (version < 11)
            return reply(version, 400, {{"errorDetails", "the change stream needs HTTP/1.1"}});
        Action action;
        action.kind = Action::Kind::Stream;
        action.since = streamSince(request, query, arrival);
        return action;
    }
    if (request.method() != http::verb::post)
        return notAllowed(version, "POST");
    return evaluate(request, path, query);
}

// Answers one flag when the path carries a key, otherwise all of them. The bulk answer is tagged
// by its content, so a client that sends the tag back in If-None-Match gets a 304 without a body
// while the result for its user is unchanged.
Action Core::evaluate(const Request& request, std::string_view path, std::string_view) {
    unsigned version = request.version();
    std::optional<std::string> key;
    if (startsWith(path, kSinglePrefix)) {
        std::string_view raw = path.substr(kSinglePrefix.size());
        key = percentDecode(raw);
        if (!key)
            return reply(version, 400,
                         {{"key", std::string(raw)},
                          {"errorCode", "PARSE_ERROR"},
                          {"errorDetails", "the flag key in the path has a malformed %-escape"}});
    }
    // The key is decoded before the context is read, so an error about the context can name the
    // flag it was for; for a bulk request `key` is still empty here.
    flagdata::User user;
    if (auto error = readUser(request.body(), user))
        return reply(version, 400, contextErrorBody(*error, key));

    // Flags and version are taken together. Asking the store for the version separately could pair
    // these answers with a newer number, and the stream URL below would then make the client miss
    // that change.
    FlagStore::Snapshot data = store_.snapshot();
    if (key) {
        Evaluated evaluated = evaluateOne(*data.flags, *key, user);
        return reply(version, evaluated.status, evaluated.body);
    }
    // The stream URL names the version these answers come from: a client that connects to it
    // after the data changed again hears about that change at once, however late it connects.
    std::string streamUrl =
        baseUrl_ + std::string(kEventsPath) + "?since=" + std::to_string(data.version);
    std::string body = dumpJson(evaluateAll(*data.flags, user, streamUrl));
    // The tag is computed from the serialized text, stream URL included. As that URL carries the
    // data version, a new version changes the tag even when this user's results are the same.
    std::string tag = entityTag(body);
    auto ifNoneMatch = request[http::field::if_none_match];
    if (!ifNoneMatch.empty() &&
        noneMatchHits(std::string_view(ifNoneMatch.data(), ifNoneMatch.size()), tag)) {
        Action action = reply(version, 304, nullptr);
        action.response.set(http::field::etag, tag);
        return action;
    }
    // The body is moved in as it stands instead of being passed to reply as JSON, which would
    // serialize it a second time.
    Action action = reply(version, 200, nullptr);
    action.response.set(http::field::content_type, "application/json");
    action.response.set(http::field::etag, tag);
    action.response.body() = std::move(body);
    return action;
}

std::uint64_t Core::streamSince(const Request& request, std::string_view query,
                                std::uint64_t arrival) const {
    // Accepts plain decimal digits and nothing else. Nineteen digits is the longest length that
    // cannot overflow: the largest, 9999999999999999999, is below the 64-bit limit of
    // 18446744073709551615, while twenty digits could exceed it. An empty, signed or longer text
    // gives no value and the next source is tried.
    auto parse = [](std::string_view text) -> std::optional<std::uint64_t> {
        if (text.empty() || text.size() > 19)
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    };
    // The last event the client saw is the most recent thing it knows; the URL's version is what
    // its last evaluation came from.
    auto lastEventId = request["Last-Event-ID"];
    if (auto seen = parse(std::string_view(lastEventId.data(), lastEventId.size())))
        return *seen;
    // Takes one pair off the front per round. For "a=1&since=42" the first round drops "a=1" and
    // leaves "since=42", the second returns 42. A `since` that does not parse is passed over, and
    // a later one can still count.
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (startsWith(pair, "since="))
            if (auto since = parse(pair.substr(6)))
                return *since;
    }
    return arrival;
}

Action Core::admin(const Request& request, std::string_view path, const std::string& peer) {
    unsigned version = request.version();
    // Judged by the address of the TCP peer, not by anything in the request, and before the path
    // is looked at, so other peers get 403 for every admin path.
    if (!isLoopback(peer))
        return reply(version, 403, {{"errorDetails", "the admin API answers loopback peers only"}});
    if (path == "/admin/outage") {
        if (request.method() != http::verb::post)
            return notAllowed(version, "POST");
        return setOutage(request);
    }
    if (!startsWith(path, kAdminFlagsPrefix))
        return reply(version, 404, {{"errorDetails", "no such endpoint"}});
    // The key must be UTF-8 because it is echoed in JSON answers, where dumpJson would otherwise
    // replace bytes and name a different key from the one stored.
    auto key = percentDecode(path.substr(kAdminFlagsPrefix.size()));
    if (!key || key->empty() || !validUtf8(*key))
        return reply(version, 400,
                     {{"errorDetails",
                       "the flag key in the path is empty, has a malformed "
                       "%-escape or is not UTF-8"}});
    if (request.method() == http::verb::put) {
        std::string error;
        auto definition = flagDefinition(request.body(), error);
        if (!definition)
            return reply(version, 400, {{"errorDetails", error}});
        // The store calls its listener after a change, so the streams have been told by the time
        // this answer is built. The version in the answer lets the caller recognise its own
        // change.
        std::uint64_t now = store_.put(*key, std::move(*definition));
        return reply(version, 200, {{"key", *key}, {"version", now}});
    }
    if (request.method() == http::verb::delete_) {
        // Filled in by erase when the flag existed; the 404 branch does not use it.
        std::uint64_t now = 0;
        if (!store_.erase(*key, now))
            return reply(version, 404,
                         {{"key", *key}, {"errorDetails", "there is no flag '" + *key + "'"}});
        return reply(version, 200, {{"key", *key}, {"version", now}});
    }
    return notAllowed(version, "PUT, DELETE");
}

// Stages the outage and makes it take effect on connections that are already open. A body that
// cannot be read leaves the current outage in place.
Action Core::setOutage(const Request& request) {
    unsigned version = request.version();
    std::string error;
    auto staged = readOutage(request.body(), error);
    if (!staged)
        return reply(version, 400, {{"errorDetails", error}});
    {
        // The new outage has to be stored before the connections are told, since each of them
        // reads it back through Core::outage. The lock ends with this block, ahead of the logging
        // and the notifications.
        qo::MutexLock lock(outageMutex_);
        outage_ = *staged;
    }
    logLine("outage: " + dumpJson(describe(*staged)));
    for (const auto& connection : hub_.all())
        connection->outageChanged();
    return reply(version, 200, describe(*staged));
}

// Lets begin choose at compile time whether to shake hands; a plain tcp_stream has no
// async_handshake, so that branch must not even be compiled for it.
template <class Stream>
struct IsTls : std::false_type {};
template <>
struct IsTls<beast::ssl_stream<beast::tcp_stream>> : std::true_type {};

// One connection, from its first byte to its close. Every handler runs on the connection's
// context, which one thread runs, so its state needs no lock; other threads reach it only through
// the Connection calls, which post onto that context.
template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
public:
    // The remaining arguments build the stream: a socket alone, or a socket and the TLS context.
    // The initializers depend on the order of the fields: the timer takes its executor from
    // stream_, and peerText_ is made from peerAddress_. An IPv6 peer is bracketed, as in
    // "[::1]:5000", so that the port stands apart from the address.
    template <class... Args>
    Session(Core& core, tcp::endpoint peer, Args&&... args)
        : core_(core),
          stream_(std::forward<Args>(args)...),
          heartbeat_(stream_.get_executor()),
          peerAddress_(peer.address().to_string()),
          peerText_(peer.address().is_v6() ? "[" + peerAddress_ + "]:" + std::to_string(peer.port())
                                           : peerAddress_ + ":" + std::to_string(peer.port())) {}

    // Runs when the last handler holding a `self` has gone. Pending operations each carry one, so
    // a session lives exactly as long as something is still to complete, or while held_ points
    // back at it.
    ~Session() override { core_.hub().remove(this); }

    // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns
    // the object. It is called on the accepting thread; the dispatch moves the rest to the thread
    // of the session's own context.
    void start() {
        core_.hub().add(this->shared_from_this());
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

    void dataChanged() override {
        if (pumpPosted_.exchange(true))
            return;  // the pump already on its way sends the newest version
        // At once when the change was made on this stream's own thread.
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            // Cleared before pumping, not after: a change that lands while pump runs then posts
            // another one. Cleared afterwards, a change arriving behind pump's snapshot would be
            // skipped and the client not told of it.
            self->pumpPosted_.store(false);
            if (self->state_ == State::Streaming)
                self->pump();
        });
    }

    void outageChanged() override {
        net::post(stream_.get_executor(),
                  [self = this->shared_from_this()] { self->onOutageChanged(); });
    }

    // A stream is given its last chunk. A response being written is left to finish, after which
    // onWrite sees that the service is stopping and closes. A session that is shaking hands,
    // reading or held has nothing worth waiting for and is closed at once.
    void shutdown() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->state_ == State::Streaming)
                self->endStream();
            else if (self->state_ != State::Writing && self->state_ != State::Ending)
                self->close();
        });
    }

private:
    // A session goes from Handshake (TLS) to Reading, then Writing and back to Reading for as long
    // as the connection is kept alive. A request may instead lead to Held, which returns to handle
    // when the outage changes, or to Streaming, which finishes through Ending. Closed is final,
    // and handlers that complete later test for it.
    enum class State { Handshake, Reading, Writing, Held, Streaming, Ending, Closed };

    // The deadlines and the socket belong to the tcp_stream, which for TLS lies beneath the
    // ssl_stream.
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void begin() {
        if constexpr (IsTls<Stream>::value) {
            state_ = State::Handshake;
            lowest().expires_after(kHandshakeTimeout);
            stream_.async_handshake(
                ssl::stream_base::server,
                [self = this->shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
        } else {
            readRequest();
        }
    }

    void onHandshake(beast::error_code ec) {
        if (state_ == State::Closed)
            return;
        if (ec) {
            if (ec != net::error::operation_aborted)
                logLine(peerText_ + " TLS handshake failed: " + ec.message());
            return close();
        }
        readRequest();
    }

    // Starts the next request on a new connection or a kept one. The parser serves a single
    // message and is made anew, while buffer_ stays, since it may already hold the beginning of
    // the following request. The deadline set here is not renewed in readBody, so the wait for a
    // request, its header and its body share the thirty seconds.
    void readRequest() {
        if (core_.stopping())
            return close();
        state_ = State::Reading;
        parser_.emplace();
        parser_->body_limit(kMaxBodyBytes);
        parser_->header_limit(kMaxHeaderBytes);
        lowest().expires_after(kIdleTimeout);
        // Just the header is read at first, because a client that sent Expect: 100-continue has to
        // be answered before its body can arrive.
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (state_ == State::Closed)
            return;
        if (ec)
            return failRead(ec);
        // A request without a body is complete with its header; there is nothing left to read and
        // no point in a 100 Continue.
        if (parser_->is_done())
            return onRead({});
        auto expect = parser_->get()[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            // Clients that ask wait for this before they send a body; without it they stall.
            auto proceed = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, parser_->get().version());
            // The handler captures `proceed` to keep the message alive until the write is over.
            // The body is read after that, so the interim response is out before any final one is
            // started.
            http::async_write(
                stream_, *proceed,
                [self = this->shared_from_this(), proceed](beast::error_code ec, std::size_t) {
                    if (ec)
                        return self->close();
                    self->readBody();
                });
            return;
        }
        readBody();
    }

    void readBody() {
        if (state_ == State::Closed)
            return;
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRead(ec);
                         });
    }

    // Decides whether a failed read deserves an answer. Limits that were exceeded and malformed
    // HTTP get a status; a peer that closed between requests (end_of_stream) or in the middle of
    // one (partial_message) is closed without a word, as are socket errors and timeouts, which
    // belong to other categories.
    void failRead(beast::error_code ec) {
        int status = 0;
        std::string why;
        if (ec == http::error::body_limit) {
            status = 413;
            why = "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
        } else if (ec == http::error::header_limit) {
            status = 431;
            why = "the header is larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
        } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            status = 400;
            why = "malformed request: " + ec.message();
        }
        if (status == 0)
            return close();  // the peer went away, or was idle too long
        // onRead has not run for this request, so the time, method and path still belong to the
        // previous one, if there was one, and must be replaced before send logs them. A dash
        // stands for a part that was not parsed.
        started_ = Clock::now();
        method_ = "-";
        path_ = "-";
        if (parser_ && parser_->got_some()) {
            auto method = parser_->get().method_string();
            if (!method.empty())
                method_ = std::string(method.data(), method.size());
            auto target = parser_->get().target();
            if (!target.empty())
                path_ = loggablePath(std::string_view(target.data(), target.size()));
        }
        // The version is fixed at 11 because the request's own may not have been parsed. The
        // connection is not kept: unread bytes of the bad request could otherwise be taken for the
        // start of the next one.
        Response response = reply(11, status, {{"errorDetails", why}}).response;
        send(std::move(response), false);
    }

    void onRead(beast::error_code ec) {
        if (state_ == State::Closed)
            return;
        if (ec)
            return failRead(ec);
        // The request moves out of the parser and into the session, where it has to stay: a held
        // request is routed again later, and startStream reads its version.
        request_ = parser_->release();
        parser_.reset();
        // The clock starts once the request is complete, so the logged time covers the service's
        // own work and any hold, not a slow upload.
        started_ = Clock::now();
        // Noted once per request and not again when a held one is retried, so a stream that was
        // held still announces the changes made in the meantime.
        arrival_ = core_.store().version();
        method_ = std::string(request_.method_string().data(), request_.method_string().size());
        path_ = loggablePath(std::string_view(request_.target().data(), request_.target().size()));
        handle();
    }

    // Carries out what Core decided. It runs once when the request has been read and again after
    // each outage change that releases a held session, with the same request_ and arrival_.
    void handle() {
        Action action = core_.route(request_, peerAddress_, arrival_);
        switch (action.kind) {
            case Action::Kind::Reply:
                return send(std::move(action.response), request_.keep_alive());
            case Action::Kind::Drop:
                logRequest("dropped (outage)");
                return close();
            case Action::Kind::Hold:
                // On a second pass that ends in another hold the state is still Held, so the log
                // gets one line per held request.
                if (state_ != State::Held)
                    logRequest("held (outage)");
                state_ = State::Held;
                lowest().expires_never();
                // No operation is pending to keep a held session alive: it keeps itself until
                // the outage changes or the service stops.
                held_ = this->shared_from_this();
                return;
            case Action::Kind::Stream:
                return startStream(action.since);
        }
    }

    // Runs on the session's own context and reads the outage afresh, so of several quick changes
    // the newest counts. Sessions that are reading or writing need nothing here, since route looks
    // at the outage for each request.
    void onOutageChanged() {
        Outage staged = core_.outage();
        if (state_ == State::Held) {
            if (staged.mode != Outage::Mode::Hang) {
                // Moving the pointer out ends the session's hold on itself before handle runs,
                // which may set held_ again if the outage has turned back to a hang. The local
                // reference keeps the session alive until this block ends.
                auto self = std::move(held_);
                handle();
            }
        } else if (state_ == State::Streaming) {
            if (staged.mode == Outage::Mode::Drop) {
                logLine(peerText_ + " stream dropped (outage)");
                close();
            } else if (staged.mode == Outage::Mode::Status) {
                // A stream that stayed open would never meet the failure; ended, its client
                // reconnects and does.
                endStream();
            } else {
                // Reached when the outage is lifted or becomes a hang. In the first case pump
                // announces whatever changed while the stream was silent; in the second it returns
                // without writing.
                pump();
            }
        }
    }

    // Takes over a finished response. The keep-alive choice comes first and prepare_payload then
    // sets the length from the body. The message is stored in response_ because the asynchronous
    // write refers to it until onWrite releases it.
    void send(Response response, bool keepAlive) {
        keepAlive = keepAlive && !core_.stopping();
        response.keep_alive(keepAlive);
        response.prepare_payload();
        logRequest(std::to_string(response.result_int()));
        response_ = std::make_shared<Response>(std::move(response));
        state_ = State::Writing;
        lowest().expires_after(kIdleTimeout);
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this(), keepAlive](
                              beast::error_code ec, std::size_t) { self->onWrite(ec, keepAlive); });
    }

    // The stopping flag is tested a second time: the service may have begun to stop after send
    // told the client that the connection would stay open.
    void onWrite(beast::error_code ec, bool keepAlive) {
        response_.reset();
        if (state_ == State::Closed)
            return;
        if (ec || !keepAlive || core_.stopping())
            return close();
        readRequest();
    }

    // ---- the change stream ----

    void startStream(std::uint64_t since) {
        state_ = State::Streaming;
        sent_ = since;
        core_.hub().addStream(this->shared_from_this());
        // The header and its serializer are members because the write uses them after this method
        // has returned.
        streamHeader_.emplace(http::status::ok, request_.version());
        streamHeader_->set(http::field::server, kServerName);
        streamHeader_->set(http::field::content_type, "text/event-stream");
        streamHeader_->set(http::field::cache_control, "no-cache");
        streamHeader_->keep_alive(false);
        streamHeader_->chunked(true);
        streamSerializer_.emplace(*streamHeader_);
        logRequest("200 stream");
        lowest().expires_never();
        // Set before the write starts, so that a data change or a heartbeat cannot put a chunk on
        // the wire while the header is still going out; onStreamWrite clears it.
        writing_ = true;
        http::async_write_header(
            stream_, *streamSerializer_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                self->onStreamWrite(ec);
            });
        watchForClose();
        armHeartbeat();
    }

    // A stream's client sends nothing more; a read that ends tells that it went away.
    void watchForClose() {
        // Whatever arrives is read into discard_ and dropped. With no read pending, a client that
        // leaves between two writes would go unnoticed until a later write failed.
        stream_.async_read_some(net::buffer(discard_), [self = this->shared_from_this()](
                                                           beast::error_code ec, std::size_t) {
            if (self->state_ == State::Closed)
                return;
            if (ec)
                return self->close();
            self->watchForClose();
        });
    }

    // One wait per round, armed again after each tick. The tick just marks a heartbeat as due; if
    // a write is in flight pump returns at once and sends it when that write is done. Cancelling
    // the timer in endStream or close ends the chain.
    void armHeartbeat() {
        heartbeat_.expires_after(core_.heartbeat());
        heartbeat_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->state_ != State::Streaming)
                return;
            self->heartbeatDue_ = true;
            self->pump();
            self->armHeartbeat();
        });
    }

    // Writes the next thing the stream owes its client, if nothing is being written: the end,
    // an event for a version it has not announced, or a heartbeat. At most one write is in
    // flight, so a slow client costs one buffer, never a queue.
    void pump() {
        if (writing_ || state_ == State::Closed)
            return;
        // Tested ahead of the hang below, so a stream that is ending still gets its last chunk
        // during a staged hang. endWritten_ makes onStreamWrite close the connection once this
        // write completes.
        if (state_ == State::Ending) {
            writing_ = true;
            endWritten_ = true;
            net::async_write(stream_, http::make_chunk_last(),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->onStreamWrite(ec);
                             });
            return;
        }
        if (state_ != State::Streaming)
            return;
        // A hung service sends nothing at all, heartbeats included.
        if (core_.outage().mode == Outage::Mode::Hang)
            return;
        FlagStore::Snapshot data = core_.store().snapshot();
        // Tests for a difference, not for a larger number: a client that names version 40 to a
        // store at version 3 is told to fetch again too. If versions 6, 7 and 8 appear while the
        // event for 5 is being written, the next pass sends a single event, for 8.
        if (data.version != sent_) {
            sent_ = data.version;
            // An event shows that the stream is alive just as well, so it takes the place of a
            // heartbeat that was due.
            heartbeatDue_ = false;
            writeChunk(refetchEvent(data.version, data.modified));
        } else if (heartbeatDue_) {
            heartbeatDue_ = false;
            writeChunk(heartbeatComment());
        }
    }

    // make_chunk refers to the text without copying it, so out_ must not change until
    // onStreamWrite clears writing_. A text of five bytes, "hello", goes out as the size line "5",
    // the text and a line break.
    void writeChunk(std::string text) {
        out_ = std::move(text);
        writing_ = true;
        net::async_write(stream_, http::make_chunk(net::buffer(out_)),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onStreamWrite(ec);
                         });
    }

    // Completes the header, the chunks and the last chunk alike. Calling pump again is what
    // delivers anything that came due during the write, including an end requested in the
    // meantime.
    void onStreamWrite(beast::error_code ec) {
        writing_ = false;
        if (state_ == State::Closed)
            return;
        if (ec || endWritten_)
            return close();
        pump();
    }

    // Moves the stream to Ending. If nothing is being written pump sends the last chunk now;
    // otherwise the write in flight finishes first and onStreamWrite calls pump again. A second
    // call finds the state changed and does nothing.
    void endStream() {
        if (state_ != State::Streaming)
            return;
        state_ = State::Ending;
        heartbeat_.cancel();
        pump();
    }

    // May be called from any state and more than once. The state is set before the rest, so that
    // the operations this cancels find Closed in their handlers and return. Dropping held_ can
    // give up a reference to the session itself; the callers run inside handlers that hold their
    // own.
    void close() {
        if (state_ == State::Closed)
            return;
        state_ = State::Closed;
        held_.reset();
        heartbeat_.cancel();
        beast::error_code ignored;
        // The error is ignored because the peer may have gone already, which makes the shutdown
        // fail without changing what follows.
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    void logRequest(const std::string& outcome) {
        // Counted in whole microseconds and shown in milliseconds: 1234 becomes "1.23 ms".
        auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
        char took[32];
        std::snprintf(took, sizeof took, "%.2f ms", static_cast<double>(micros) / 1000.0);
        logLine(peerText_ + " " + method_ + " " + path_ + " " + outcome + " " + took);
    }

    Core& core_;
    // Declared ahead of heartbeat_, whose initializer asks it for the executor; swapping the two
    // would use a stream that is not yet constructed.
    Stream stream_;
    net::steady_timer heartbeat_;
    const std::string peerAddress_;
    const std::string peerText_;
    State state_ = State::Reading;
    // Carries bytes read beyond the current message over to the next one, so it belongs to the
    // connection and not to a request.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::shared_ptr<Response> response_;
    // Points at the session itself while it is Held and is empty otherwise. This deliberate cycle
    // is broken in onOutageChanged and close.
    std::shared_ptr<Session> held_;
    Clock::time_point started_ = Clock::now();
    std::uint64_t arrival_ = 0;
    std::string method_;
    std::string path_;
    // The change stream.
    std::optional<http::response<http::empty_body>> streamHeader_;
    std::optional<http::response_serializer<http::empty_body>> streamSerializer_;
    // The version the client is taken to know: `since` at first, then that of the latest event
    // handed to a write.
    std::uint64_t sent_ = 0;
    // True from the start of any stream write until onStreamWrite. It guards out_ and the order of
    // the chunks on the wire.
    bool writing_ = false;
    bool heartbeatDue_ = false;
    bool endWritten_ = false;
    // Set from other threads: a pump is posted and not yet run.
    std::atomic<bool> pumpPosted_{false};
    std::string out_;
    std::array<char, 256> discard_{};
};

}  // namespace

struct Server::Impl {
    // In the initializers `options` means the parameter, which still has the client keys; Core
    // needs those, while the member gets a copy without them. The I/O objects are created in the
    // body, after the contexts, and all of them live on the main context, so their handlers run on
    // one thread.
    Impl(const Options& options, FlagStore& store)
        : options(withoutClientKeys(options)),
          store(store),
          contexts(makeContexts(options.threads)),
          core(options, store) {
        acceptor.emplace(main());
        acceptRetry.emplace(main());
        signals.emplace(main());
        watch.emplace(main());
        stopTimer.emplace(main());
    }
    // The I/O objects go first, while their contexts exist; then the contexts, whose queued
    // sessions reach the core and the TLS context from their destructors.
    ~Impl() {
        stopTimer.reset();
        watch.reset();
        signals.reset();
        acceptRetry.reset();
        acceptor.reset();
        contexts.clear();
    }

    // One context per thread, each run by its thread alone: a connection's handlers never pass
    // from one thread to another, so an answer costs no thread hand-off, while the connections
    // (and a fan-out of re-fetches) spread over every thread.
    static std::vector<std::unique_ptr<net::io_context>> makeContexts(int count) {
        std::vector<std::unique_ptr<net::io_context>> made;
        for (int i = 0; i < count; ++i)
            made.push_back(std::make_unique<net::io_context>(1));
        return made;
    }
    net::io_context& main() { return *contexts.front(); }

    // The core keeps the keys' digests; a copy of the keys themselves would outlive main's.
    static Options withoutClientKeys(Options options) {
        forgetClientKeys(options);
        return options;
    }

    bool open(std::string& error);
    void accept();
    void watchData();
    void reloadData();
    void stop();
    void waitForConnections(Clock::time_point deadline);

    const Options options;
    FlagStore& store;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    // Touched just by accept, which runs in open and then on the main context, so it needs no
    // lock.
    std::size_t nextContext = 0;
    // Declared after the contexts and so destroyed before them by default; the destructor clears
    // the contexts by hand because queued sessions still call the Hub when they die.
    Core core;
    std::optional<ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetry;
    std::optional<net::signal_set> signals;
    std::optional<net::posix::stream_descriptor> watch;
    std::optional<net::steady_timer> stopTimer;
    // The bare file name of the data file, as inotify reports names relative to the watched
    // folder.
    std::string dataName;
    std::array<char, 16 * 1024> events{};
    std::string url;
};

// Prepares everything and starts the first waits, whose handlers do not run until Server::run. The
// TLS context, the base URL and the store's listener are in place before accept, so the first
// connection finds them ready. TLS and listening failures are returned in `error`; a folder that
// cannot be watched is just logged, since the flags can still be served.
bool Server::Impl::open(std::string& error) {
    if (!options.tlsCert.empty()) {
        tls.emplace(ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        beast::error_code ec;
        tls->use_certificate_chain_file(options.tlsCert, ec);
        if (ec) {
            error = "cannot use the certificate " + options.tlsCert + ": " + ec.message();
            return false;
        }
        tls->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
        if (ec) {
            error = "cannot use the private key " + options.tlsKey + ": " + ec.message();
            return false;
        }
        if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
            error = "the private key " + options.tlsKey + " does not match the certificate";
            return false;
        }
    }

    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"),
                           static_cast<unsigned short>(options.port));
    // Each step runs if the ones before it succeeded, so `ec` keeps the first failure for the
    // message below.
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message();
        return false;
    }
    // The port is asked of the socket and not taken from the options: with port 0 the system picks
    // a free one, and clients need the real number.
    url = std::string(tls ? "https" : "http") +
          "://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
    core.setBaseUrl(url);
    store.setListener([this](std::uint64_t) { core.dataChanged(); });

    // The folder is watched, not the file: editors save by writing a new file and renaming it
    // over the old one, which a watch on the old file would never see.
    boost::filesystem::path data(options.dataFile);
    dataName = data.filename().string();
    std::string folder = data.has_parent_path() ? data.parent_path().string() : ".";
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0) {
        watch->assign(fd);
        watchData();
    } else {
        logLine("qo-flag-service: cannot watch " + folder + " (" + std::strerror(errno) +
                "); edits of the data file will not be served");
        if (fd >= 0)
            ::close(fd);
    }

    signals->add(SIGINT);
    signals->add(SIGTERM);
    signals->async_wait([this](beast::error_code ec, int) {
        if (!ec)
            stop();
    });
    accept();
    return true;
}

// Keeps one accept outstanding and starts the next from its handler. The socket is created on the
// chosen context, which settles the thread its session will run on. With four contexts the
// connections go to 0, 1, 2, 3 and then 0 again; context 0 also runs the acceptor, the signals and
// the file watch.
void Server::Impl::accept() {
    net::io_context& context = *contexts[nextContext++ % contexts.size()];
    acceptor->async_accept(context, [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || core.stopping())
            return;
        if (ec) {
            // Out of descriptors, most likely: the connections already open are still served,
            // and accepting resumes shortly.
            logLine("qo-flag-service: cannot accept a connection: " + ec.message());
            // Trying again at once would spin, as the condition usually lasts until some
            // connection closes. The stopping test in the handler covers a timer that had already
            // expired when stop cancelled it.
            acceptRetry->expires_after(std::chrono::milliseconds(50));
            acceptRetry->async_wait([this](beast::error_code waited) {
                if (!waited && !core.stopping())
                    accept();
            });
            return;
        }
        beast::error_code ignored;
        // Stream events are small writes; without this the system could hold one back while
        // waiting for an earlier one to be acknowledged.
        socket.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        if (tls)
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(core, peer,
                                                                            std::move(socket), *tls)
                ->start();
        else
            std::make_shared<Session<beast::tcp_stream>>(core, peer, std::move(socket))->start();
        accept();
    });
}

// Reads a batch of inotify records and reloads at most once for it, however many of them name the
// data file. The next read starts after the reload; changes made in between wait in the kernel's
// queue. An error, such as the one from stop closing the descriptor, ends the chain.
void Server::Impl::watchData() {
    watch->async_read_some(net::buffer(events), [this](beast::error_code ec, std::size_t size) {
        if (ec)
            return;
        bool touched = false;
        std::size_t at = 0;
        while (at + sizeof(inotify_event) <= size) {
            inotify_event header;
            // Copied out because a char buffer does not promise the alignment the struct needs,
            // least of all after a name of varying length.
            std::memcpy(&header, events.data() + at, sizeof header);
            if (header.len > 0) {
                const char* name = events.data() + at + sizeof(inotify_event);
                // The length counts the zero padding after the name, which strnlen cuts off.
                // "flags.json" takes ten characters but is reported with a length of 16, and with
                // the 16-byte header the next record begins 32 bytes on.
                if (dataName == std::string(name, strnlen(name, header.len)))
                    touched = true;
            }
            at += sizeof(inotify_event) + header.len;
        }
        if (touched)
            reloadData();
        watchData();
    });
}

// Replaces the flags with the contents of the file if it can be read and parsed; on any failure
// the store is left untouched and the reason is logged. It runs on the main context, so
// connections served there wait until it is done.
void Server::Impl::reloadData() {
    std::ifstream in(options.dataFile, std::ios::binary);
    if (!in) {
        logLine("qo-flag-service: cannot read the data file " + options.dataFile +
                "; the flags stay as they were");
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    flagdata::Data data = flagdata::parse(text.str());
    if (data.error != flagdata::DataError::None) {
        logLine("qo-flag-service: the data file " + options.dataFile + " " +
                flagdata::describe(data.error) + "; the flags stay as they were");
        return;
    }
    std::uint64_t before = store.version();
    std::uint64_t now = store.replaceAll(std::move(data.flags));
    // The store's version tells whether the file brought a change; a save that leaves the version
    // as it was is not logged.
    if (now != before)
        logLine("data file reloaded: version " + std::to_string(now));
}

// Runs on the main context, as accept's handler does, so no connection can be added between
// closing the acceptor and walking the Hub. The flag is set first: sessions that finish an answer
// from here on close instead of reading another request.
void Server::Impl::stop() {
    core.setStopping();
    beast::error_code ignored;
    acceptor->close(ignored);
    acceptRetry->cancel();
    watch->close(ignored);
    for (const auto& connection : core.hub().all())
        connection->shutdown();
    waitForConnections(Clock::now() + kShutdownGrace);
}

// Looks every 10 ms whether the connections are gone, and gives up at the deadline, so the 300 ms
// grace allows about thirty looks. Stopping the contexts is what makes run return; the work guards
// there would otherwise keep them going with nothing to do.
void Server::Impl::waitForConnections(Clock::time_point deadline) {
    if (core.hub().empty() || Clock::now() >= deadline) {
        for (auto& context : contexts)
            context->stop();
        return;
    }
    stopTimer->expires_after(std::chrono::milliseconds(10));
    stopTimer->async_wait([this, deadline](beast::error_code) { waitForConnections(deadline); });
}

Server::Server(const Options& options, FlagStore& store)
    : impl_(std::make_unique<Impl>(options, store)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
Server::~Server() = default;

bool Server::open(std::string& error) {
    return impl_->open(error);
}

// Empty until open has bound its port.
std::string Server::url() const {
    return impl_->url;
}

// The calling thread runs the main context and the others get a thread each. Once stop has ended
// them all, the joins wait for handlers still running, so no session is at work when run returns
// and the destructor may take the contexts apart.
void Server::run() {
    // Contexts without a connection would have nothing to do and return at once.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
    for (auto& context : impl_->contexts)
        busy.push_back(net::make_work_guard(*context));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->contexts.size(); ++i)
        threads.emplace_back([this, i] { impl_->contexts[i]->run(); });
    impl_->main().run();
    for (std::thread& thread : threads)
        thread.join();
}

}  // namespace flagservice
