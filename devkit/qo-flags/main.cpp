// qo-flags: a host command-line program that reads feature flags through the wrapper, the way a
// desktop host application does. It plays the host with the stand-ins' control surfaces (options,
// proxy, peer-verification policy, host log on stderr) and serves the flag data from a file
// through the stand-in SDK's in-process flag service, or reads the flags from a network flag
// service (--service) as the stand-in SDK's OFREP client.

#include <iostream>

#include "Commands.h"
#include "Options.h"

int main(int argc, char** argv) {
    qoflags::Options options;
    try {
        options = qoflags::parseOptions(argc, argv);
    } catch (const qoflags::UsageError& error) {
        qoflags::usageError(error.message);
        return qoflags::kExitUsage;
    }
    if (options.help) {
        std::cout << qoflags::usageText();
        return qoflags::kExitOk;
    }
    return qoflags::run(options);
}
