/*
 * Starts a TLS session for an accepted socket; the handshake comes before the first request is
 * read.
 */
#include "HttpSession.h"
#include "Serve.h"

namespace flagservice {

void serve(Endpoints& endpoints, const tcp::endpoint& peer, bool overCapacity, tcp::socket socket,
           ssl::context& tls) {
    std::make_shared<HttpSession<TlsStream>>(endpoints, peer, overCapacity, std::move(socket), tls)
        ->start();
}

}  // namespace flagservice
