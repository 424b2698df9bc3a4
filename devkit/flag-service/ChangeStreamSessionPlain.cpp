/*
 * Starts a change stream on a plain socket; the handlers that start() registers keep the session
 * alive after this returns.
 */
#include "ChangeStreamSession.h"

namespace flagservice {

void openChangeStream(Endpoints& endpoints, PlainStream stream, RequestLog log,
                      unsigned httpVersion, std::uint64_t since) {
    std::make_shared<ChangeStreamSession<PlainStream>>(endpoints, std::move(stream), std::move(log),
                                                       httpVersion, since)
        ->start();
}

}  // namespace flagservice
