#include "HttpSession.h"
#include "Serve.h"

namespace flagservice {

void serve(Endpoints& endpoints, const tcp::endpoint& peer, tcp::socket socket) {
    std::make_shared<HttpSession<PlainStream>>(endpoints, peer, std::move(socket))->start();
}

}  // namespace flagservice
