#pragma once

// The flag service as a process: its TLS context, the listening socket on 127.0.0.1, the watch
// of the data file, the threads that serve the connections, and the stop on SIGINT or SIGTERM.
// What each request comes to is the endpoints' (Endpoints.h); its sockets are the sessions'.
//
// Connections are served asynchronously, spread over a few threads that each run their own
// share, so that an open change stream costs a socket and a timer but no thread, a change reaches
// every stream at once however many are open, and the re-fetches it causes run in parallel.

#include <memory>
#include <string>

#include "FlagStore.h"
#include "Options.h"

namespace flagservice {

class Server {
public:
    Server(const Options& options, FlagStore& store);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the TLS certificate and key (when given), binds and listens, starts watching the
    // data file and catches SIGINT and SIGTERM. False, with `error` set, when it cannot serve.
    bool open(std::string& error);
    // "http://127.0.0.1:PORT", or https:// when serving TLS.
    std::string url() const;
    // Serves until SIGINT or SIGTERM, then ends the streams and returns.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace flagservice
