#pragma once

// Serving one accepted connection: each call starts its session on the socket's own strand and
// returns at once; the session keeps itself alive until the connection closes. `overCapacity`:
// the service already had as many connections open as it may serve, and this one takes a
// descriptor kept for the admin API (Endpoints::routeOverCapacity).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "Endpoints.h"

namespace flagservice {

void serve(Endpoints& endpoints, const boost::asio::ip::tcp::endpoint& peer, bool overCapacity,
           boost::asio::ip::tcp::socket socket);
// The same over TLS: the handshake comes first.
void serve(Endpoints& endpoints, const boost::asio::ip::tcp::endpoint& peer, bool overCapacity,
           boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);

}  // namespace flagservice
