/*
 * Turns a Config into a command line, starts it as a ChildProcess and learns the URL and port from
 * the first line on stdout. When that line lacks the expected prefix, url_ stays empty and
 * running() is false, though child_ still exists and can be stopped or asked for its log. The
 * later calls pass straight to the child, with a shared time limit on waits for its end.
 */
#include "support/FlagService.h"

#include "support/ChildProcess.h"

#include <cstdlib>
#include <utility>

namespace qotest {

namespace {

// Generous: only a hung or broken program makes a wait run this long (sanitized builds start
// slowly on a loaded machine).
constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

std::string flagServiceProgram() {
    // The environment variable wins over the path compiled in, so another program can be tested
    // without a rebuild.
    if (const char* overridden = std::getenv("QO_FLAG_SERVICE_PROGRAM"))
        return overridden;
#ifdef QO_FLAG_SERVICE_PROGRAM
    return QO_FLAG_SERVICE_PROGRAM;
#else
    return "";
#endif
}

FlagService::Config& FlagService::Config::data(std::string file) {
    dataFile_ = std::move(file);
    return *this;
}

FlagService::Config& FlagService::Config::clientKeys(std::vector<std::string> keys) {
    // Replaces the whole list while clientKey appends, so order counts:
    // clientKey("a").clientKeys({"b"}) leaves only "b".
    clientKeys_ = std::move(keys);
    return *this;
}

FlagService::Config& FlagService::Config::clientKey(std::string key) {
    clientKeys_.push_back(std::move(key));
    return *this;
}

FlagService::Config& FlagService::Config::tls(CertificatePair pair) {
    tls_ = std::move(pair);
    return *this;
}

FlagService::Config& FlagService::Config::port(int port) {
    port_ = port;
    return *this;
}

FlagService::Config& FlagService::Config::heartbeatMillis(int millis) {
    heartbeatMillis_ = millis;
    return *this;
}

FlagService::Config& FlagService::Config::args(std::vector<std::string> extra) {
    extraArgs_ = std::move(extra);
    return *this;
}

FlagService::Config& FlagService::Config::descriptorLimit(int limit) {
    descriptorLimit_ = limit;
    return *this;
}

FlagService::FlagService(const Config& config) {
    std::vector<std::string> args = {flagServiceProgram(), "--data", config.dataFile_, "--port",
                                     std::to_string(config.port_)};
    if (!config.clientKeys_.empty()) {
        // Not --client-key: the tests' keys would be on a command line every user can read.
        keyDir_ = std::make_unique<TempDir>();
        std::string keys;
        // One key to a line: "a" and "b" are written as "a\nb\n".
        for (const std::string& key : config.clientKeys_)
            keys += key + "\n";
        args.insert(args.end(), {"--client-key-file", keyDir_->write("client-keys", keys)});
    }
    if (!config.tls_.cert.empty()) {
        args.insert(args.end(), {"--tls-cert", config.tls_.cert, "--tls-key", config.tls_.key});
    }
    // At 0 the option is left out altogether, which leaves the choice to the program.
    if (config.heartbeatMillis_ > 0) {
        args.push_back("--heartbeat-ms");
        args.push_back(std::to_string(config.heartbeatMillis_));
    }
    args.insert(args.end(), config.extraArgs_.begin(), config.extraArgs_.end());
    // Put in front once the list is complete, because prlimit takes all that follows "--" as the
    // command to run.
    if (config.descriptorLimit_ > 0)
        args.insert(args.begin(), {"/usr/bin/prlimit",
                                   "--nofile=" + std::to_string(config.descriptorLimit_), "--"});
    child_ = std::make_unique<ChildProcess>(args);
    firstLine_ = child_->firstLine(kPatience);
    const std::string prefix = "listening on ";
    if (firstLine_.rfind(prefix, 0) == 0) {
        url_ = firstLine_.substr(prefix.size());
        port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
    }
}

FlagService::~FlagService() {
    // Runs before the members are destroyed, so the process has been reaped by the time keyDir_
    // deletes the key file. After an earlier stop or wait it does nothing more, as the status is
    // already stored.
    stop(SIGKILL);
}

pid_t FlagService::pid() const {
    return child_->pid();
}

int FlagService::stop(int signal) {
    child_->signal(signal);
    return child_->reap(std::chrono::steady_clock::now() + kPatience);
}

int FlagService::wait() {
    return child_->reap(std::chrono::steady_clock::now() + kPatience);
}

std::string FlagService::log() const {
    return child_->err();
}

bool FlagService::waitForLog(const std::string& text, std::chrono::milliseconds patience,
                             std::size_t count) const {
    return child_->waitFor(text, true, patience, count);
}

ProgramRun runFlagService(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {flagServiceProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Uses ChildProcess::run, not FlagService, since these runs are meant to end by themselves and
    // need no URL.
    return ChildProcess::run(argv, kPatience);
}

}  // namespace qotest
