/*
 * Runs an accepted connection as a session over a plain TCP stream.
 */
#include "BasicSession.h"
#include "Session.h"

namespace flagservice {

void serve(Core& core, const tcp::endpoint& peer, tcp::socket socket) {
    std::make_shared<BasicSession<beast::tcp_stream>>(core, peer, std::move(socket))->start();
}

}  // namespace flagservice
