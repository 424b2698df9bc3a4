#pragma once

// The listening socket on 127.0.0.1: accepts each connection and hands it to a session of its
// own, on the next of the serving threads' contexts in turn.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Endpoints.h"

namespace flagservice {

class Listener {
public:
    // Accepts on `control`; the sessions run on `connections`, each on one context, taken in
    // turn. With `tls`, they serve HTTPS.
    Listener(boost::asio::any_io_executor control,
             const std::vector<std::unique_ptr<boost::asio::io_context>>& connections,
             Endpoints& endpoints, boost::asio::ssl::context* tls);

    // Binds 127.0.0.1:`port` (0: a free port) and listens. False, with `error` set, when it
    // cannot.
    bool open(int port, std::string& error);
    // The port it listens on, once open.
    unsigned short port() const;
    // Accepts connections until close(), which must come on `control`. Beyond the connections
    // the descriptor limit leaves room for (connectionCapacity(), reckoned here, once the
    // service's own descriptors are open), each is served over capacity (Serve.h).
    void start();
    void close();

private:
    void accept();
    void acceptFailed(const boost::system::error_code& ec);
    void acceptWorks();

    const std::vector<std::unique_ptr<boost::asio::io_context>>& connections_;
    std::size_t next_ = 0;
    Endpoints& endpoints_;
    boost::asio::ssl::context* const tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::size_t capacity_ = 0;
    // Failed accepts since the last that worked: out of descriptors, it fails every retry, and
    // the log says so once, then how often when it works again.
    std::size_t failures_ = 0;
    std::size_t failuresUntold_ = 0;
    std::chrono::steady_clock::time_point toldAt_;
};

}  // namespace flagservice
