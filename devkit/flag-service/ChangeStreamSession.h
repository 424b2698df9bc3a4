#pragma once

// One connection as a change stream, from the moment its HTTP session hands it over until it
// closes: the chunked header, then an event for each data version its client has not heard of,
// and heartbeats while idle. Included only by the two files that open a stream on each kind of
// socket, so that each instantiation of Beast's templates builds on its own.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "SessionCommon.h"
#include "ofrep/ChangeEvent.h"

namespace flagservice {

// Every handler runs on the connection's thread, one at a time, so its state needs no lock; other
// threads reach it only through the ChangeStream calls, which post to that thread.
template <class Stream>
class ChangeStreamSession : public ChangeStream,
                            public std::enable_shared_from_this<ChangeStreamSession<Stream>> {
public:
    ChangeStreamSession(Endpoints& endpoints, Stream stream, RequestLog log, StreamHeader header,
                        std::uint64_t since)
        : endpoints_(endpoints),
          stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          heartbeat_(executor_),
          log_(std::move(log)),
          header_(std::move(header)),
          sent_(since) {}

    ~ChangeStreamSession() override { endpoints_.connections().remove(this); }

    // On the connection's thread.
    void start() {
        endpoints_.connections().addStream(this->shared_from_this());
        header_.result(http::status::ok);
        prepareEventStream(header_);
        serializer_.emplace(header_);
        log_.write("200 stream");
        lowest().expires_never();
        if constexpr (!IsTls<Stream>::value) {
            beast::error_code ec;
            lowest().socket().non_blocking(true, ec);
            sendsDirectly_ = !ec;
        }
        writing_ = true;
        http::async_write_header(stream_, *serializer_,
                                 [self = this->shared_from_this()](
                                     beast::error_code ec, std::size_t) { self->onWrite(ec); });
        watchForClose();
        armHeartbeat();
        // A stop or an outage that came after the request was routed and before this stream was
        // registered above was told to the HTTP session, which no longer has the socket: the
        // stream looks for itself. Anything later reaches it through the calls below.
        if (endpoints_.stopping())
            return endStream();
        onOutageChanged();
    }

    net::any_io_executor executor() const override { return executor_; }

    void dataChanged() override {
        if (state_ == State::Streaming)
            pump();
    }

    void outageChanged() override {
        net::post(executor_, [self = this->shared_from_this()] { self->onOutageChanged(); });
    }

    void shutdown() override {
        net::post(executor_, [self = this->shared_from_this()] { self->endStream(); });
    }

private:
    enum class State { Streaming, Ending, Closed };

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void onOutageChanged() {
        if (state_ != State::Streaming)
            return;
        Outage staged = endpoints_.outage();
        if (staged.mode == Outage::Mode::Drop) {
            logEvent(log_.peer + " stream dropped (outage)");
            close();
        } else if (staged.mode == Outage::Mode::Status) {
            // A stream that stayed open would never meet the failure; ended, its client
            // reconnects and does.
            endStream();
        } else {
            pump();
        }
    }

    // A stream's client sends nothing more; a read that ends tells that it went away.
    void watchForClose() {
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
        heartbeat_.expires_after(endpoints_.heartbeat());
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
        if (state_ == State::Ending) {
            endWritten_ = true;
            return write(lastChunk(), nullptr);
        }
        // A hung service sends nothing at all, heartbeats included.
        if (endpoints_.hung())
            return;
        const std::shared_ptr<const Published>& now = endpoints_.published();
        if (now->data.version != sent_) {
            sent_ = now->data.version;
            heartbeatDue_ = false;
            // Every stream sends the one text of the version.
            write(now->eventChunk, &now);
        } else if (heartbeatDue_) {
            heartbeatDue_ = false;
            write(heartbeatChunk(), nullptr);
        }
    }

    static const std::string& heartbeatChunk() {
        static const std::string chunk = asChunk(ofrep::heartbeatComment());
        return chunk;
    }
    static const std::string& lastChunk() {
        static const std::string chunk = beast::buffers_to_string(http::make_chunk_last());
        return chunk;
    }

    // A change is written to thousands of streams at once, and nearly every one has room for it
    // in its socket's buffer: a plain stream sends it there and then, with no operation, handler
    // or allocation of its own. Only what the socket cannot take now is left to an asynchronous
    // write, which holds `version` (the owner of `bytes`, when they are not static) until it is
    // done. A TLS stream encrypts in its stream and always writes through it.
    void write(const std::string& bytes, const std::shared_ptr<const Published>* version) {
        writing_ = true;
        std::size_t sent = 0;
        if (sendsDirectly_) {
            beast::error_code ec;
            sent = lowest().socket().write_some(net::buffer(bytes), ec);
            if (ec == net::error::would_block || ec == net::error::try_again)
                sent = 0;
            else if (ec || sent == bytes.size())
                return onWrite(ec);
        }
        if (version)
            event_ = *version;
        net::async_write(stream_, net::buffer(bytes.data() + sent, bytes.size() - sent),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onWrite(ec);
                         });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        event_.reset();
        if (state_ == State::Closed)
            return;
        if (ec || endWritten_)
            return close();
        pump();
    }

    void endStream() {
        if (state_ != State::Streaming)
            return;
        state_ = State::Ending;
        heartbeat_.cancel();
        pump();
    }

    void close() {
        if (state_ == State::Closed)
            return;
        state_ = State::Closed;
        heartbeat_.cancel();
        closeSocket(lowest());
    }

    Endpoints& endpoints_;
    Stream stream_;
    const typename Stream::executor_type executor_;
    net::steady_timer heartbeat_;
    const RequestLog log_;
    http::response<http::empty_body> header_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    State state_ = State::Streaming;
    std::uint64_t sent_;
    bool writing_ = false;
    bool heartbeatDue_ = false;
    bool endWritten_ = false;
    bool sendsDirectly_ = false;              // a plain socket, set not to block
    std::shared_ptr<const Published> event_;  // the version whose event is being written
    std::array<char, 256> discard_{};
};

}  // namespace flagservice
