#pragma once

// What the two kinds of session share, over plain TCP or TLS: the names of Beast's types, the
// request log's line, the closing of a socket, and the hand-over of a connection from its HTTP
// session to the change stream it asked for. Included only by the session files.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "Endpoints.h"
#include "Log.h"

namespace flagservice {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
struct IsTls : std::false_type {};
template <>
struct IsTls<TlsStream> : std::true_type {};

// One request's line in the request log: peer, method, path, outcome and the time it took.
struct RequestLog {
    std::string peer;  // "127.0.0.1:PORT", or "[ADDRESS]:PORT" for IPv6
    std::string method;
    std::string path;
    Clock::time_point started = Clock::now();
    WallClock::time_point arrivedAt = WallClock::now();  // what the line says

    static std::string peerText(const tcp::endpoint& peer) {
        std::string address = peer.address().to_string();
        return peer.address().is_v6() ? "[" + address + "]:" + std::to_string(peer.port())
                                      : address + ":" + std::to_string(peer.port());
    }

    void write(const std::string& outcome) const {
        auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
        char took[32];
        int length =
            std::snprintf(took, sizeof took, "%.2f ms", static_cast<double>(micros) / 1000.0);
        logEvent({peer, " ", method, " ", path, " ", outcome, " ",
                  std::string_view(took, static_cast<std::size_t>(length))},
                 arrivedAt);
    }
};

// The header of a server-sent-event stream: chunked, never cached, and the connection's last.
inline void prepareEventStream(http::response<http::empty_body>& header) {
    header.set(http::field::server, kServerName);
    header.set(http::field::content_type, "text/event-stream");
    header.set(http::field::cache_control, "no-cache");
    header.keep_alive(false);
    header.chunked(true);
}

// Closes a connection at once, whatever is in flight on it.
inline void closeSocket(beast::tcp_stream& lowest) {
    beast::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
}

// The start of a change stream's answer as the endpoints made it: its HTTP version and the
// fields that depend on the request (the browser's), to which the stream adds its own.
using StreamHeader = http::response_header<>;

// Takes over a connection whose request opened the change stream: `log` is that request's line,
// written once the stream's header is on its way, and `since` the data version its client is
// known to have. Called on the connection's strand, by the HTTP session that read the request.
void openChangeStream(Endpoints& endpoints, PlainStream stream, RequestLog log, StreamHeader header,
                      std::uint64_t since);
void openChangeStream(Endpoints& endpoints, TlsStream stream, RequestLog log, StreamHeader header,
                      std::uint64_t since);

// The same for a console's status stream (ConsoleStream.cpp).
void openConsoleStream(Endpoints& endpoints, PlainStream stream, RequestLog log,
                       unsigned httpVersion);
void openConsoleStream(Endpoints& endpoints, TlsStream stream, RequestLog log,
                       unsigned httpVersion);

}  // namespace flagservice
