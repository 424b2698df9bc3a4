#pragma once

// qo-flag-service in a child process, for network tests: start it on a free loopback port, read
// its URL from the first stdout line, stop it on every way out of the test.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TlsCertificates.h"

namespace qotest {

// The path of qo-flag-service in this build ("" when the build has none).
std::string flagServiceProgram();

class FlagService {
public:
    // What to start it with, each setting named where it is given and the rest left at their
    // defaults:
    //   FlagService service(FlagService::Config().data(file).clientKey("k").heartbeatMillis(50));
    class Config {
    public:
        Config& data(std::string file);
        // Keys it accepts, passed in a key file of a folder of its own; none: it accepts any.
        Config& clientKeys(std::vector<std::string> keys);
        Config& clientKey(std::string key);  // one more
        // Serves HTTPS with this certificate and key.
        Config& tls(CertificatePair pair);
        Config& port(int port);               // 0 (the default): a free one
        Config& heartbeatMillis(int millis);  // 0 (the default): the program's own
        // Further command-line arguments, after all the others.
        Config& args(std::vector<std::string> extra);
        // Runs it with at most this many open descriptors (RLIMIT_NOFILE, soft and hard), through
        // util-linux's prlimit, which sets the limit and then becomes the program.
        Config& descriptorLimit(int limit);

    private:
        friend class FlagService;

        std::string dataFile_;
        std::vector<std::string> clientKeys_;
        CertificatePair tls_;
        int port_ = 0;
        int heartbeatMillis_ = 0;
        std::vector<std::string> extraArgs_;
        int descriptorLimit_ = 0;
    };

    // Starts the service and waits (bounded) for its first line. Check running().
    explicit FlagService(const Config& config);

    // Stops a service that is still running, killing it if it does not end in time.
    ~FlagService();
    FlagService(const FlagService&) = delete;
    FlagService& operator=(const FlagService&) = delete;

    // True when the first line named the URL it listens on.
    bool running() const { return !url_.empty(); }
    // "http://127.0.0.1:PORT" or "https://..."; "" when it did not start.
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    pid_t pid() const;
    // The first stdout line, or what was printed when no such line came.
    const std::string& firstLine() const { return firstLine_; }

    // Sends `signal` and waits (bounded) for the program to end: its exit status, or -1 when it
    // ended by a signal or had to be killed. Later calls return the same status.
    int stop(int signal = SIGTERM);
    // Waits (bounded) for the program to end by itself.
    int wait();

    // Everything written to stderr so far.
    std::string log() const;
    // Waits until stderr holds `text` (`count` times); false when the patience ran out or the
    // program ended.
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds patience = std::chrono::seconds(30),
                    std::size_t count = 1) const;

private:
    std::unique_ptr<ChildProcess> child_;
    std::unique_ptr<TempDir> keyDir_;
    std::string url_;
    int port_ = 0;
    std::string firstLine_;
};

// Runs the program with `args` to its end (bounded), for --help, usage and start errors.
ProgramRun runFlagService(const std::vector<std::string>& args);

}  // namespace qotest
