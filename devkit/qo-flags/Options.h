#pragma once

// The command line: what it asks for, and what is wrong with it.

#include <cstdint>
#include <string>
#include <vector>

#include <ldclientapi/Standin.h>

#include "FlagType.h"

namespace qoflags {

// The program's exit statuses, as the usage text lists them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotInitialized = 3;

struct UsageError {
    std::string message;
};

struct Options {
    std::string command;
    std::vector<std::string> arguments;
    std::string switchTo;              // switch-user's user key
    std::vector<Requested> requested;  // the flags named after the command
    std::string dataFile;
    std::string environment = "production";
    std::string userKey;
    std::string attributes = "[]";
    std::string switchAttributes = "[]";
    bool offline = false;
    bool poll = false;
    std::string serviceUrl;  // empty: the in-process service
    std::string proxy;
    bool verifyPeer = true;
    std::uint32_t waitMillis = 10000;
    bool jsonLines = false;
    int outageSeconds = 0;
    int outageAttempts = 0;
    bool quick = false;
    bool outageKindGiven = false;
    ldstandin::Outage outageKind = ldstandin::Outage::ServiceError;
    bool help = false;
};

// The options of `argv`, over the defaults the environment gives; throws UsageError.
Options parseOptions(int argc, char** argv);

// The text of --help.
const char* usageText();

// Says on stderr what is wrong with the command line, and where to look.
void usageError(const std::string& message);

}  // namespace qoflags
