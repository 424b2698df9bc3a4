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
    std::string tlsCert;
    std::string tlsKey;
    int heartbeatMillis = 5000;
    int threads = 4;
    bool help = false;
};

// The options, or nothing with `error` set to what is wrong (never quoting a key's value).
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

const char* usage();

// Adds the keys of every file of `options.clientKeyFiles` to `options.clientKeys`. False, with
// `error` naming the file (never what it holds), when one cannot be read or holds no key.
bool readClientKeyFiles(Options& options, std::string& error);

// Overwrites and drops the keys in `options`, once their digests are made: a key kept in the clear
// for the whole run would be in every core dump.
void forgetClientKeys(Options& options);

}  // namespace flagservice
