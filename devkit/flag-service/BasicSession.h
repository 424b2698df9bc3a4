/*
 * Runs a connection as a chain of asynchronous steps: an optional TLS handshake, then header,
 * body, routing and reply, and back to the next header while keep-alive lasts. Routing can instead
 * drop the connection, park the request until the outage changes, or turn the connection into an
 * event stream that stays one until it closes. Each pending operation captures a shared_ptr to the
 * session, which is what keeps it alive; a parked session has no operation and refers to itself.
 * state_ says which step is current, and Closed is final: handlers that complete late see it and
 * return.
 */
#pragma once

// One connection of the service, from its first byte to its close, over plain TCP or TLS.
// Included only by the two files that serve each kind (PlainSession.cpp, TlsSession.cpp): one
// instantiation of Beast's templates is a long compile, and two files build side by side.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "Core.h"

namespace flagservice {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// A longer header is answered with 431 by failRead.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// An idle keep-alive connection, or one that sends its request too slowly, is closed after this.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Covers the whole TLS handshake; readRequest sets a new deadline after it.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Lets begin() choose at compile time: a plain tcp_stream has no async_handshake, so that branch
// must not be instantiated for it.
template <class Stream>
struct IsTls : std::false_type {};
template <>
struct IsTls<beast::ssl_stream<beast::tcp_stream>> : std::true_type {};

// One connection, from its first byte to its close. Every handler runs on the connection's
// strand, one at a time, so its state needs no lock; other threads reach it only through the
// Connection calls, which go through that strand.
template <class Stream>
class BasicSession : public Connection, public std::enable_shared_from_this<BasicSession<Stream>> {
public:
    // `args` build the stream itself. The members rely on their declaration order: heartbeat_
    // takes its executor from stream_, so its handlers share the strand, and peerText_ is made
    // from peerAddress_. An IPv6 peer is bracketed to set the port apart, as in "[::1]:5000".
    template <class... Args>
    BasicSession(Core& core, tcp::endpoint peer, Args&&... args)
        : core_(core),
          stream_(std::forward<Args>(args)...),
          heartbeat_(stream_.get_executor()),
          peerAddress_(peer.address().to_string()),
          peerText_(peer.address().is_v6() ? "[" + peerAddress_ + "]:" + std::to_string(peer.port())
                                           : peerAddress_ + ":" + std::to_string(peer.port())) {}

    // Takes a raw pointer because no shared_ptr to the session can be made any more at this point.
    ~BasicSession() override { core_.hub().remove(this); }

    // The session must already be owned by a shared_ptr, which is why this work is not done in the
    // constructor.
    void start() {
        core_.hub().add(this->shared_from_this());
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

    // Many changes in a row cost one pump: while pumpPosted_ is set, later calls return at once.
    void dataChanged() override {
        if (pumpPosted_.exchange(true))
            return;  // the pump already on its way sends the newest version
        // At once, on the thread that made the change, unless the stream is busy elsewhere.
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            // Cleared before pump() takes its snapshot. A change that lands after the snapshot
            // then posts another pump; cleared afterwards, that change could go unannounced.
            self->pumpPosted_.store(false);
            if (self->state_ == State::Streaming)
                self->pump();
        });
    }

    // Posted, not dispatched, so the handler never runs inside the caller.
    void outageChanged() override {
        net::post(stream_.get_executor(),
                  [self = this->shared_from_this()] { self->onOutageChanged(); });
    }

    // A reply or a final chunk being written is left to finish: onWrite closes once the core is
    // stopping, and onStreamWrite after the last chunk. Sessions in other states have nothing to
    // complete and close at once.
    void shutdown() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->state_ == State::Streaming)
                self->endStream();
            else if (self->state_ != State::Writing && self->state_ != State::Ending)
                self->close();
        });
    }

private:
    enum class State { Handshake, Reading, Writing, Held, Streaming, Ending, Closed };

    // The TCP stream under TLS, or stream_ itself when plain. Deadlines and the socket belong to
    // this layer.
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
            // An aborted handshake was cancelled on this side and is not worth a log line.
            if (ec != net::error::operation_aborted)
                logEvent(peerText_ + " TLS handshake failed: " + ec.message());
            return close();
        }
        readRequest();
    }

    // Starts each request with a new parser, since a Beast parser reads one message only. buffer_
    // is kept, because it may already hold the first bytes of the next request.
    void readRequest() {
        if (core_.stopping())
            return close();
        state_ = State::Reading;
        parser_.emplace();
        parser_->body_limit(kMaxBodyBytes);
        parser_->header_limit(kMaxHeaderBytes);
        // Set once per request and not renewed for the body, so the idle wait, the header and the
        // body share these 30 seconds.
        lowest().expires_after(kIdleTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (state_ == State::Closed)
            return;
        if (ec)
            return failRead(ec);
        // A request without a body, such as a plain GET, is complete here and needs no second
        // read.
        if (parser_->is_done())
            return onRead({});
        auto expect = parser_->get()[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            // Clients that ask wait for this before they send a body; without it they stall.
            auto proceed = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, parser_->get().version());
            // The handler captures `proceed` because the message must outlive the write.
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

    // Goes on with the same parser and buffer, so body bytes that arrived along with the header
    // are not lost. The state is checked because the session may have closed while the 100
    // response was being written.
    void readBody() {
        if (state_ == State::Closed)
            return;
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRead(ec);
                         });
    }

    // Sorts read errors into those that get an answer and those that only close the connection; a
    // status of 0 means the latter.
    void failRead(beast::error_code ec) {
        int status = 0;
        std::string why;
        if (ec == http::error::body_limit) {
            status = 413;
            why = "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
        } else if (ec == http::error::header_limit) {
            status = 431;
            // end_of_stream (closed between requests) and partial_message (closed within one)
            // share the HTTP error category with real syntax errors, but leave nobody to answer.
            why = "the header is larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
        } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            status = 400;
            why = "malformed request: " + ec.message();
        }
        if (status == 0)
            return close();  // the peer went away, or was idle too long
        // onRead did not run for this request, so the values that logRequest uses are set here;
        // otherwise the line would show those of the previous request. Method and path stay "-"
        // unless the parser got that far.
        started_ = Clock::now();
        arrivedAt_ = WallClock::now();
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
        // Answers as HTTP/1.1, as the request's own version may not have been read. The connection
        // is not kept: after a failed read it is unknown where the next request would start.
        Response response = reply(11, status, {{"errorDetails", why}}).response;
        send(std::move(response), false);
    }

    void onRead(beast::error_code ec) {
        if (state_ == State::Closed)
            return;
        if (ec)
            return failRead(ec);
        request_ = parser_->release();
        parser_.reset();
        started_ = Clock::now();
        arrivedAt_ = WallClock::now();
        // Noted before routing and kept while the request is held, so a later routing still gets
        // the version that was current on arrival.
        arrival_ = core_.store().version();
        method_ = std::string(request_.method_string().data(), request_.method_string().size());
        path_ = loggablePath(std::string_view(request_.target().data(), request_.target().size()));
        handle();
    }

    // Can run more than once for one request: from onRead, and again from onOutageChanged after a
    // hold. request_ and arrival_ stay as they were.
    void handle() {
        Action action = core_.route(request_, peerAddress_, arrival_);
        switch (action.kind) {
            case Action::Kind::Reply:
                return send(std::move(action.response), request_.keep_alive());
            case Action::Kind::Drop:
                logRequest("dropped (outage)");
                return close();
            case Action::Kind::Hold:
                // Logs a hold once, even if the outage turns back to a hang before the released
                // request is routed and it is held again.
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

    // Sessions that are reading or writing are left alone here; the outage reaches them when their
    // next request is routed.
    void onOutageChanged() {
        Outage staged = core_.outage();
        if (state_ == State::Held) {
            if (staged.mode != Outage::Mode::Hang) {
                // Empties held_, which ends the self-reference, while the local keeps the session
                // alive through handle(). A new hold can set held_ again.
                auto self = std::move(held_);
                handle();
            }
        } else if (state_ == State::Streaming) {
            if (staged.mode == Outage::Mode::Drop) {
                logEvent(peerText_ + " stream dropped (outage)");
                close();
            } else if (staged.mode == Outage::Mode::Status) {
                // A stream that stayed open would never meet the failure; ended, its client
                // reconnects and does.
                endStream();
            } else {
                // With the outage lifted, this sends what fell due during a hang; if a hang has
                // just begun, pump() returns without writing.
                pump();
            }
        }
    }

    void send(Response response, bool keepAlive) {
        keepAlive = keepAlive && !core_.stopping();
        response.keep_alive(keepAlive);
        // Sets the length fields from the body, so it has to follow the last change to the
        // response.
        response.prepare_payload();
        logRequest(std::to_string(response.result_int()));
        // Kept in a member because async_write reads it until onWrite runs.
        response_ = std::make_shared<Response>(std::move(response));
        state_ = State::Writing;
        lowest().expires_after(kIdleTimeout);
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this(), keepAlive](
                              beast::error_code ec, std::size_t) { self->onWrite(ec, keepAlive); });
    }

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
        // The version the client already has. With since 7 and the store at 9, the first pump
        // sends one event for 9; with both at 9 it sends none.
        sent_ = since;
        // Registered before the first snapshot is taken, so a change in between is caught by the
        // notification or by that snapshot.
        core_.hub().addStream(this->shared_from_this());
        streamHeader_.emplace(http::status::ok, request_.version());
        streamHeader_->set(http::field::server, kServerName);
        streamHeader_->set(http::field::content_type, "text/event-stream");
        streamHeader_->set(http::field::cache_control, "no-cache");
        streamHeader_->keep_alive(false);
        // The length of a stream is not known in advance, so each event goes out as a chunk and an
        // empty last chunk marks the end.
        streamHeader_->chunked(true);
        streamSerializer_.emplace(*streamHeader_);
        logRequest("200 stream");
        // A healthy stream may be quiet for long, and a deadline would also cut off the read in
        // watchForClose.
        lowest().expires_never();
        // Holds back every pump until the header is out; onStreamWrite then clears it and pumps
        // whatever is owed.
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
        // Whatever does arrive is overwritten by the next read and never looked at.
        stream_.async_read_some(net::buffer(discard_), [self = this->shared_from_this()](
                                                           beast::error_code ec, std::size_t) {
            if (self->state_ == State::Closed)
                return;
            if (ec)
                return self->close();
            self->watchForClose();
        });
    }

    void armHeartbeat() {
        heartbeat_.expires_after(core_.heartbeat());
        heartbeat_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            // endStream and close cancel the timer, which arrives here as an error and ends the
            // cycle.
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
        // Tested ahead of the hang below, so a stream can still be ended while the service plays
        // dead.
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
        // Only the newest version counts: a client last told of 5 gets a single event for 8, with
        // nothing for 6 and 7.
        if (data.version != sent_) {
            sent_ = data.version;
            // The event itself shows that the stream is alive, so a heartbeat due now is dropped.
            heartbeatDue_ = false;
            writeChunk(refetchEvent(data.version, data.modified));
        } else if (heartbeatDue_) {
            heartbeatDue_ = false;
            writeChunk(heartbeatComment());
        }
    }

    // make_chunk refers to the bytes of out_ without copying them, so out_ must not change until
    // onStreamWrite runs. Callers check writing_ first.
    void writeChunk(std::string text) {
        out_ = std::move(text);
        writing_ = true;
        net::async_write(stream_, http::make_chunk(net::buffer(out_)),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onStreamWrite(ec);
                         });
    }

    void onStreamWrite(beast::error_code ec) {
        writing_ = false;
        if (state_ == State::Closed)
            return;
        if (ec || endWritten_)
            return close();
        // Picks up whatever fell due during the write, since pumps that came meanwhile returned
        // without effect.
        pump();
    }

    // If a chunk is still being written, the pump here does nothing, and the one in onStreamWrite
    // sends the last chunk after it.
    void endStream() {
        if (state_ != State::Streaming)
            return;
        state_ = State::Ending;
        heartbeat_.cancel();
        pump();
    }

    // Safe to repeat. The caller must hold its own reference, as the handlers' captured self does:
    // held_ may be the only other one, and members are used after its reset.
    void close() {
        if (state_ == State::Closed)
            return;
        // Set before the socket is closed, so that the handlers of the cancelled operations find
        // it and return.
        state_ = State::Closed;
        held_.reset();
        heartbeat_.cancel();
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    // The time runs from started_, so for a held request it includes the hold; 1234 microseconds
    // print as "1.23 ms".
    void logRequest(const std::string& outcome) {
        auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
        char took[32];
        std::snprintf(took, sizeof took, "%.2f ms", static_cast<double>(micros) / 1000.0);
        logEvent(peerText_ + " " + method_ + " " + path_ + " " + outcome + " " + took, arrivedAt_);
    }

    Core& core_;
    Stream stream_;
    net::steady_timer heartbeat_;
    const std::string peerAddress_;
    const std::string peerText_;
    State state_ = State::Reading;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::shared_ptr<Response> response_;
    // A deliberate cycle, set only while Held; onOutageChanged or close() must break it, or the
    // session would never be freed.
    std::shared_ptr<BasicSession> held_;
    Clock::time_point started_ = Clock::now();
    WallClock::time_point arrivedAt_ = WallClock::now();  // what the request log says
    std::uint64_t arrival_ = 0;
    std::string method_;
    std::string path_;
    // The change stream.
    std::optional<http::response<http::empty_body>> streamHeader_;
    // Refers to streamHeader_, so both must stay in place until the header is written.
    std::optional<http::response_serializer<http::empty_body>> streamSerializer_;
    std::uint64_t sent_ = 0;
    bool writing_ = false;
    // A flag and not a count: heartbeats that fall due during a slow write or a hang merge into
    // one.
    bool heartbeatDue_ = false;
    bool endWritten_ = false;
    // Set from other threads: a pump is posted and not yet run.
    std::atomic<bool> pumpPosted_{false};
    std::string out_;
    std::array<char, 256> discard_{};
};

}  // namespace flagservice
