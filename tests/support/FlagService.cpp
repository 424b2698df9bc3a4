#include "support/FlagService.h"

#include "support/ChildProcess.h"

#include <cstdlib>

#include <gtest/gtest.h>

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
    for (const std::string& key : options.clientKeys) {
        args.push_back("--client-key");
        args.push_back(key);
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

ServiceCertificates makeServiceCertificates(const TempDir& dir) {
    ServiceCertificates made{dir.file("ca.pem"), dir.file("leaf.pem"), dir.file("leaf.key")};
    std::string extensions = dir.write("leaf.ext",
                                       "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "basicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    const std::vector<std::string> commands = {
        "openssl req -x509" + ec + " -keyout '" + dir.file("ca.key") + "' -out '" + made.caFile +
            "' -days 2 -subj '/CN=qo-flag-service test CA'"
            " -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign" +
            quiet,
        "openssl req" + ec + " -keyout '" + made.keyFile + "' -out '" + dir.file("leaf.csr") +
            "' -subj '/CN=127.0.0.1'" + quiet,
        "openssl x509 -req -in '" + dir.file("leaf.csr") + "' -CA '" + made.caFile + "' -CAkey '" +
            dir.file("ca.key") + "' -set_serial 1 -days 2 -extfile '" + extensions + "' -out '" +
            made.certFile + "'" + quiet,
    };
    for (const std::string& command : commands) {
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "openssl failed: " << command;
            return {};
        }
    }
    return made;
}

}  // namespace qotest
