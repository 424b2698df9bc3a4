/*
 * Starts a change stream over TLS; the session owns the socket from here, and its pending handlers
 * keep it alive.
 */
#include "ChangeStreamSession.h"

namespace flagservice {

void openChangeStream(Endpoints& endpoints, TlsStream stream, RequestLog log, StreamHeader header,
                      std::uint64_t since) {
    std::make_shared<ChangeStreamSession<TlsStream>>(endpoints, std::move(stream), std::move(log),
                                                     std::move(header), since)
        ->start();
}

}  // namespace flagservice
