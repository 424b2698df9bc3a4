#include "support/FlagService.h"

#include "support/ChildProcess.h"

#include <cstdlib>

namespace qotest {

namespace {

// Generous: only a hung or broken program makes a wait run this long (sanitized builds start
// slowly on a loaded machine).
constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

std::string flagServiceProgram() {
    if (const char* overridden = std::getenv("QO_FLAG_SERVICE_PROGRAM"))
        return overridden;
#ifdef QO_FLAG_SERVICE_PROGRAM
    return QO_FLAG_SERVICE_PROGRAM;
#else
    return "";
#endif
}

FlagService::FlagService(Options options) {
    std::vector<std::string> args = {flagServiceProgram(), "--data", options.dataFile, "--port",
                                     std::to_string(options.port)};
    if (!options.clientKeys.empty()) {
        // Not --client-key: the tests' keys would be on a command line every user can read.
        keyDir_ = std::make_unique<TempDir>();
        std::string keys;
        for (const std::string& key : options.clientKeys)
            keys += key + "\n";
        args.insert(args.end(), {"--client-key-file", keyDir_->write("client-keys", keys)});
    }
    if (!options.tlsCert.empty()) {
        args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    }
    if (options.heartbeatMillis > 0) {
        args.push_back("--heartbeat-ms");
        args.push_back(std::to_string(options.heartbeatMillis));
    }
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    child_ = std::make_unique<ChildProcess>(args);
    firstLine_ = child_->firstLine(kPatience);
    const std::string prefix = "listening on ";
    if (firstLine_.rfind(prefix, 0) == 0) {
        url_ = firstLine_.substr(prefix.size());
        port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
    }
}

FlagService::~FlagService() {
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

bool FlagService::waitForLog(const std::string& text, std::chrono::milliseconds patience) const {
    return child_->waitFor(text, true, patience);
}

ProgramRun runFlagService(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {flagServiceProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::run(argv, kPatience);
}

}  // namespace qotest
