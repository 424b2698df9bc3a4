#pragma once

// A real HTTP proxy on loopback for tests and benchmarks: Debian's tinyproxy in the foreground, on
// a free port, with a configuration and a log of its own in a temporary folder, as
// run-tinyproxy.sh (which the demo uses too) sets it up. It runs from construction to stop() or
// destruction; should the process die first, the kernel ends it too. Not thread-safe: one thread
// drives it, and that thread must outlive it (the kernel ends it with the thread that started it).

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/Files.h"

namespace qotest {

class TinyProxy {
public:
    struct Options {
        // When set, every request without these credentials gets 407.
        std::string user;
        std::string password;
        // The port tried first; 0 for a free one. Any later attempt takes a free one.
        int firstPort = 0;
    };

    TinyProxy();
    // Starts it, trying up to kMaxAttempts ports while another process takes the chosen one
    // first. On failure running() is false and error() says why, with tinyproxy's messages.
    explicit TinyProxy(Options options);
    ~TinyProxy();

    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    static constexpr int kMaxAttempts = 5;

    bool running() const { return m_pid > 0; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    // Ports it tried to listen on, the last one being port().
    const std::vector<int>& portsTried() const { return m_portsTried; }

    // http://127.0.0.1:PORT
    std::string url() const;
    // The same with the configured credentials in it: http://USER:PASSWORD@127.0.0.1:PORT
    std::string urlWithCredentials() const;

    // Its whole log so far.
    std::string log() const;
    // The request lines it logged, in order, such as "CONNECT 127.0.0.1:8443 HTTP/1.1" or
    // "POST http://127.0.0.1:8080/ofrep/v1/evaluate/flags HTTP/1.1".
    std::vector<std::string> requests() const;
    // Waits until it has logged at least `count` request lines; false when `timeout` passed first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Ends it (SIGTERM, then SIGKILL should it linger) and waits for it. Idempotent.
    void stop();

private:
    enum class Start { Ready, PortTaken, Failed };
    Start startOn(int port);
    // Blocks until the folder changes, the process ends or `deadline` passes.
    void waitForChange(std::chrono::steady_clock::time_point deadline) const;

    Options m_options;
    std::string m_error;
    TempDir m_folder{"qo-proxy"};
    std::string m_logFile;
    std::string m_messagesFile;
    int m_port = 0;
    std::vector<int> m_portsTried;
    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_watch = -1;  // inotify on the folder, to wake up when the log grows
};

}  // namespace qotest
