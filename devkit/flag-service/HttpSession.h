#pragma once

// One connection of the service as HTTP, from its first byte until it closes or its request opens
// the change stream, which then takes the connection over (ChangeStreamSession.h). Included only
// by the two files that serve each kind of socket: one instantiation of Beast's templates is a
// long compile, and two files build side by side.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "RequestTarget.h"
#include "SessionCommon.h"

namespace flagservice {

// An idle keep-alive connection, or one that sends its request too slowly, is closed after this.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A connection taken beyond the service's capacity holds one of the descriptors kept for the
// admin API: it gets this long to send its request, and one answer.
constexpr auto kOverCapacityTimeout = std::chrono::seconds(5);
// What a held request's connection may send meanwhile (the next request, pipelined) is kept for
// after the answer, up to this much; a client that sends more is closed.
constexpr std::size_t kMaxHeldInput = kMaxHeaderBytes;

// Every handler runs on the connection's thread, one at a time, so its state needs no lock; other
// threads reach it only through the Connection calls, which post to that thread.
template <class Stream>
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    // `overCapacity`: the connection came while the service had as many open as it may serve.
    template <class... Args>
    HttpSession(Endpoints& endpoints, tcp::endpoint peer, bool overCapacity, Args&&... args)
        : endpoints_(endpoints),
          overCapacity_(overCapacity),
          stream_(std::forward<Args>(args)...),
          executor_(stream_.get_executor()),
          peerAddress_(peer.address().to_string()),
          peerText_(RequestLog::peerText(peer)) {}

    ~HttpSession() override { endpoints_.connections().remove(this); }

    void start() {
        endpoints_.connections().add(this->shared_from_this());
        net::dispatch(executor_, [self = this->shared_from_this()] { self->begin(); });
    }

    void outageChanged() override {
        net::post(executor_, [self = this->shared_from_this()] { self->onOutageChanged(); });
    }

    void shutdown() override {
        net::post(executor_, [self = this->shared_from_this()] {
            // A reply on its way closes the connection once written, as the service is stopping.
            if (self->state_ != State::Writing)
                self->close();
        });
    }

private:
    // HandedOver: the change stream has the socket; nothing here touches it again.
    enum class State { Handshake, Reading, Writing, Held, HandedOver, Closed };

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
                logEvent(peerText_ + " TLS handshake failed: " + ec.message());
            return close();
        }
        readRequest();
    }

    void readRequest() {
        if (endpoints_.stopping())
            return close();
        state_ = State::Reading;
        parser_.emplace();
        parser_->body_limit(kMaxBodyBytes);
        parser_->header_limit(kMaxHeaderBytes);
        lowest().expires_after(overCapacity_ ? kOverCapacityTimeout : kIdleTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (state_ == State::Closed)
            return;
        if (ec)
            return failRead(ec);
        if (parser_->is_done())
            return onRead({});
        auto expect = parser_->get()[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            // Clients that ask wait for this before they send a body; without it they stall.
            auto proceed = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, parser_->get().version());
            http::async_write(
                stream_, *proceed,
                [self = this->shared_from_this(), proceed](beast::error_code written, std::size_t) {
                    if (written)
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
        log_ = RequestLog{peerText_, "-", "-"};
        if (parser_ && parser_->got_some()) {
            auto method = parser_->get().method_string();
            if (!method.empty())
                log_.method = std::string(method.data(), method.size());
            auto target = parser_->get().target();
            if (!target.empty())
                log_.path = loggablePath(std::string_view(target.data(), target.size()));
        }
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
        log_ = RequestLog{
            peerText_,
            std::string(request_.method_string().data(), request_.method_string().size()),
            loggablePath(std::string_view(request_.target().data(), request_.target().size()))};
        arrival_ = endpoints_.store().version();
        handle();
    }

    void handle() {
        if (overCapacity_)
            return send(endpoints_.routeOverCapacity(request_, peerAddress_).response, false);
        Action action = endpoints_.route(request_, peerAddress_, arrival_);
        switch (action.kind) {
            case Action::Kind::Reply:
                if (action.prepared)
                    return sendPrepared(std::move(action.prepared), request_.keep_alive());
                return send(std::move(action.response), request_.keep_alive());
            case Action::Kind::Drop:
                log_.write("dropped (outage)");
                return close();
            case Action::Kind::Hold:
                if (state_ != State::Held)
                    log_.write("held (outage)");
                state_ = State::Held;
                lowest().expires_never();
                return watchWhileHeld();
            case Action::Kind::Stream:
            case Action::Kind::ConsoleStream:
                // In the manner of an upgraded connection: the socket moves to a session of its
                // own, and this one ends with the handler it is in.
                state_ = State::HandedOver;
                endpoints_.connections().remove(this);
                if (action.kind == Action::Kind::ConsoleStream)
                    return openConsoleStream(endpoints_, std::move(stream_), std::move(log_),
                                             request_.version());
                return openChangeStream(endpoints_, std::move(stream_), std::move(log_),
                                        std::move(action.response.base()), action.since);
        }
    }

    // A held client that gives up must free its descriptor at once: abandoned retries would
    // otherwise pile up until the service cannot accept the admin request that ends the outage.
    // The read keeps the session alive while it is held, and its end says the client left.
    void watchWhileHeld() {
        stream_.async_read_some(
            buffer_.prepare(kMaxHeldInput),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t read) {
                self->onHeldRead(ec, read);
            });
    }

    void onHeldRead(beast::error_code ec, std::size_t read) {
        if (state_ == State::Closed)
            return;
        buffer_.commit(read);
        if (releasing_ && (!ec || ec == net::error::operation_aborted)) {
            releasing_ = false;
            return handle();
        }
        if (ec) {
            log_.write("abandoned: the client closed the connection while it was held (outage)");
            return close();
        }
        if (buffer_.size() > kMaxHeldInput) {
            log_.write("closed: the client sent more than " + std::to_string(kMaxHeldInput) +
                       " bytes while it was held (outage)");
            return close();
        }
        watchWhileHeld();
    }

    void onOutageChanged() {
        if (state_ != State::Held || releasing_ || endpoints_.hung())
            return;
        // The watching read ends first, so that the answer or the change stream has the socket
        // to itself; its handler carries on.
        releasing_ = true;
        lowest().cancel();
    }

    void send(Response response, bool keepAlive) {
        keepAlive = keepAlive && !endpoints_.stopping();
        response.keep_alive(keepAlive);
        response.prepare_payload();
        log_.write(std::to_string(response.result_int()));
        response_ = std::make_shared<Response>(std::move(response));
        state_ = State::Writing;
        lowest().expires_after(kIdleTimeout);
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this(), keepAlive](
                              beast::error_code ec, std::size_t) { self->onWrite(ec, keepAlive); });
    }

    // An answer composed before: its bytes as they are, where they fit the request.
    void sendPrepared(std::shared_ptr<const PreparedAnswer> prepared, bool keepAlive) {
        keepAlive = keepAlive && !endpoints_.stopping();
        if (!keepAlive || request_.version() != 11)
            return send(Response(prepared->response), keepAlive);
        log_.write(std::to_string(prepared->response.result_int()));
        prepared_ = std::move(prepared);
        state_ = State::Writing;
        lowest().expires_after(kIdleTimeout);
        net::async_write(stream_, net::buffer(prepared_->keptAlive),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onWrite(ec, true);
                         });
    }

    void onWrite(beast::error_code ec, bool keepAlive) {
        response_.reset();
        prepared_.reset();
        if (state_ == State::Closed)
            return;
        if (ec || !keepAlive || endpoints_.stopping())
            return close();
        readRequest();
    }

    void close() {
        if (state_ == State::Closed || state_ == State::HandedOver)
            return;
        state_ = State::Closed;
        closeSocket(lowest());
    }

    Endpoints& endpoints_;
    const bool overCapacity_;
    Stream stream_;
    // The connection's executor, kept apart from the stream: a stream that was handed over has
    // none, and a call from another thread may still come in before this session is gone.
    const typename Stream::executor_type executor_;
    const std::string peerAddress_;
    const std::string peerText_;
    State state_ = State::Reading;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::shared_ptr<Response> response_;
    std::shared_ptr<const PreparedAnswer> prepared_;
    bool releasing_ = false;  // the outage ended: the held request goes on once that read ends
    RequestLog log_;
    std::uint64_t arrival_ = 0;
};

}  // namespace flagservice
