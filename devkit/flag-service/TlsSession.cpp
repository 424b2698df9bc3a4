#include "BasicSession.h"
#include "Session.h"

namespace flagservice {

void serve(Core& core, const tcp::endpoint& peer, tcp::socket socket, ssl::context& tls) {
    std::make_shared<BasicSession<beast::ssl_stream<beast::tcp_stream>>>(core, peer,
                                                                         std::move(socket), tls)
        ->start();
}

}  // namespace flagservice
