/*
 * Runs a loop with one pending accept at a time: each accepted socket goes to a session, and the
 * handler then calls accept() again. A failed accept goes through a timer instead, and the loop
 * resumes when that fires. Call open() first, then start(); the loop ends on close() or once the
 * endpoints are stopping. The handlers capture a bare this, so the listener must outlive them.
 */
#include "Listener.h"

#include <chrono>
#include <utility>

#include <boost/system/error_code.hpp>

#include "Descriptors.h"
#include "Log.h"
#include "Serve.h"

namespace flagservice {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// While accepting keeps failing, the log is reminded at most this often.
constexpr auto kFailureReminder = std::chrono::seconds(10);
// The pause keeps a lasting failure from turning the accept loop into a busy loop.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

}  // namespace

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
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
    // message. Reusing the address lets a restarted service bind while old connections linger in
    // TIME_WAIT.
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
    capacity_ = connectionCapacity();
    accept();
}

// Closing ends the pending accept with operation_aborted, and cancelling ends the wait with an
// error, so neither handler continues the loop.
void Listener::close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void Listener::accept() {
    // Each serving thread runs a context of its own, so a connection's handlers run one at a time
    // on its thread without a strand, and the threads share no queue.
    net::io_context& connection = *connections_[next_];
    // With three contexts the turns go 0, 1, 2, 0. A failed accept uses up its turn too.
    next_ = (next_ + 1) % connections_.size();
    // The new socket belongs to the chosen context, while this handler runs on the acceptor's own
    // executor.
    acceptor_.async_accept(connection, [this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || endpoints_.stopping())
            return;
        if (ec) {
            // Out of descriptors, most likely: the connections already open are still served,
            // and accepting resumes shortly.
            acceptFailed(ec);
            retry_.expires_after(kAcceptRetry);
            retry_.async_wait([this](error_code waited) {
                if (!waited && !endpoints_.stopping())
                    accept();
            });
            return;
        }
        acceptWorks();
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // If the peer has already gone, this yields an empty endpoint instead of throwing, and the
        // session finds out when it reads.
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        // The count does not yet include this connection: with a capacity of 100, the 101st open
        // at once is over capacity. start() registers a session before it returns, so the next
        // accept counts it.
        const bool overCapacity = endpoints_.connections().size() >= capacity_;
        if (tls_)
            serve(endpoints_, peer, overCapacity, std::move(socket), *tls_);
        else
            serve(endpoints_, peer, overCapacity, std::move(socket));
        accept();
    });
}

// The first failure of a run is logged at once, later ones only when ten seconds have passed since
// the last message. With a retry every 50 ms that is roughly 200 attempts per reminder;
// failuresUntold_ counts those since the last message, failures_ the whole run.
void Listener::acceptFailed(const error_code& ec) {
    ++failures_;
    ++failuresUntold_;
    const auto now = std::chrono::steady_clock::now();
    if (failures_ == 1) {
        logEvent("qo-flag-service: cannot accept a connection: " + ec.message() +
                 "; retrying, and the connections already open are still served");
    } else if (now - toldAt_ >= kFailureReminder) {
        logEvent("qo-flag-service: still cannot accept a connection: " + ec.message() + " (" +
                 std::to_string(failuresUntold_) + " more failed attempts)");
    } else {
        return;
    }
    toldAt_ = now;
    failuresUntold_ = 0;
}

// Ends a run of failures, so that the next failure counts as a first one and is logged at once.
void Listener::acceptWorks() {
    if (failures_ == 0)
        return;
    logEvent("qo-flag-service: accepting connections again, after " + std::to_string(failures_) +
             " failed attempts");
    failures_ = 0;
    failuresUntold_ = 0;
}

}  // namespace flagservice
