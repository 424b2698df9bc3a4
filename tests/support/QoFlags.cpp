#include "support/QoFlags.h"

#include <chrono>

namespace qotest {

namespace {

// Generous: only a hung program ever makes a wait run this long.
constexpr auto kPatience = std::chrono::seconds(60);

// Read by the stand-in in the program; a test that means one sets it.
const std::vector<std::string> kStandinVariables = {"LDSTANDIN_TRUST_FILE", "LDSTANDIN_SERVICE_URL",
                                                    "LDSTANDIN_FLAG_DATA"};

std::vector<std::string> withProgram(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qoFlagsProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

std::string qoFlagsProgram() {
#ifdef QO_FLAGS_PROGRAM
    return QO_FLAGS_PROGRAM;
#else
    return "";
#endif
}

std::string qoFlagsExamples() {
#ifdef QO_FLAGS_EXAMPLES_DIR
    return QO_FLAGS_EXAMPLES_DIR;
#else
    return "";
#endif
}

QoFlags::QoFlags(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment)
    : ChildProcess(withProgram(args), environment, kStandinVariables) {}

bool QoFlags::waitFor(const std::string& text, bool onStderr, std::size_t count) {
    return ChildProcess::waitFor(text, onStderr, kPatience, count);
}

int QoFlags::finish() {
    return reap(std::chrono::steady_clock::now() + kPatience);
}

ProgramRun runQoFlags(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment) {
    return ChildProcess::run(withProgram(args), kPatience, environment, kStandinVariables);
}

}  // namespace qotest
