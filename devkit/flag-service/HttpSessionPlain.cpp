/*
 * Starts a plain session for an accepted socket; its pending handlers keep it alive.
 */
#include "HttpSession.h"
#include "Serve.h"

namespace flagservice {

void serve(Endpoints& endpoints, const tcp::endpoint& peer, bool overCapacity, tcp::socket socket) {
    std::make_shared<HttpSession<PlainStream>>(endpoints, peer, overCapacity, std::move(socket))
        ->start();
}

}  // namespace flagservice
