#pragma once

// The command line of qo-flag-service.

#include <optional>
#include <string>
#include <vector>

namespace flagservice {

struct Options {
    std::string dataFile;
    int port = 0;  // 0: a free port, chosen by the system
    std::vector<std::string> clientKeys;
    std::vector<std::string> clientKeyFiles;
    std::vector<std::string> corsOrigins;  // pages allowed to call the OFREP endpoints
    std::string tlsCert;
    std::string tlsKey;
    int heartbeatMillis = 5000;
    int threads = 4;
    bool help = false;
};

// The options, or nothing with `error` set to what is wrong (never quoting a key's value).
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

const char* usage();

}  // namespace flagservice
