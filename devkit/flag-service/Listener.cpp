#include "Listener.h"

#include <chrono>
#include <utility>

#include <boost/system/error_code.hpp>

#include "Log.h"
#include "Serve.h"

namespace flagservice {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

Listener::Listener(net::any_io_executor control,
                   const std::vector<std::unique_ptr<net::io_context>>& connections,
                   Endpoints& endpoints, net::ssl::context* tls)
    : connections_(connections),
      endpoints_(endpoints),
      tls_(tls),
      acceptor_(control),
      retry_(control) {}

bool Listener::open(int port, std::string& error) {
    error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"),
                           static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(endpoint, ec);
    if (!ec)
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    return true;
}

unsigned short Listener::port() const {
    return acceptor_.local_endpoint().port();
}

void Listener::start() {
    accept();
}

void Listener::close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void Listener::accept() {
    // Each serving thread runs a context of its own, so a connection's handlers run one at a time
    // on its thread without a strand, and the threads share no queue.
    net::io_context& connection = *connections_[next_];
    next_ = (next_ + 1) % connections_.size();
    acceptor_.async_accept(connection, [this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || endpoints_.stopping())
            return;
        if (ec) {
            // Out of descriptors, most likely: the connections already open are still served,
            // and accepting resumes shortly.
            logLine("qo-flag-service: cannot accept a connection: " + ec.message());
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([this](error_code waited) {
                if (!waited && !endpoints_.stopping())
                    accept();
            });
            return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        if (tls_)
            serve(endpoints_, peer, std::move(socket), *tls_);
        else
            serve(endpoints_, peer, std::move(socket));
        accept();
    });
}

}  // namespace flagservice
