// qo-flag-service: a local flag service over HTTP(S) that speaks OFREP.

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Access.h"
#include "FlagStore.h"
#include "Options.h"
#include "Server.h"
#include "flagdata/File.h"

namespace {

constexpr int kCannotServe = 1;
constexpr int kUsage = 2;

void fail(const std::string& text) {
    std::fprintf(stderr, "qo-flag-service: %s\n", text.c_str());
}

// Every change stream holds a descriptor; the soft limit is often far below the hard one.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto options = flagservice::parseOptions(args, error);
    if (!options) {
        fail(error);
        std::fprintf(stderr, "try qo-flag-service --help\n");
        return kUsage;
    }
    if (options->help) {
        std::fputs(flagservice::usage(), stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    if (!flagservice::readClientKeyFiles(*options, error)) {
        fail(error);
        return kCannotServe;
    }
    flagdata::File data = flagdata::load(options->dataFile);
    if (!data.error.empty()) {
        fail("cannot serve the data file: " + data.error);
        return kCannotServe;
    }
    for (const std::string& refused : data.refused)
        fail(refused + "; the other flags are served");

    flagservice::FlagStore store(std::move(data.flags));
    flagservice::Server server(*options, store);
    const bool acceptsAll = options->clientKeys.empty();
    flagservice::forgetClientKeys(*options);
    if (!server.open(error)) {
        fail(error);
        return kCannotServe;
    }
    if (acceptsAll)
        fail("no client key given: every request is accepted, with any key or none");
    std::printf("listening on %s\n", server.url().c_str());
    std::fflush(stdout);
    server.run();
    return 0;
}
