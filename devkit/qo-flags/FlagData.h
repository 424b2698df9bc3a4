#pragma once

// The flag data, checked before the client starts.

#include <map>
#include <string>
#include <vector>

#include "FlagType.h"

namespace qoflags {

// The flags of the data file with the type of each value, for "every flag" and default types; or
// why the file cannot be served. The stand-in service would only refuse such a file in the host log
// after the start-up wait, and a client without data reads nothing but defaults.
struct FlagData {
    std::map<std::string, Type> flags;
    std::string error;
    // One line for each flag left out because the evaluator cannot use it.
    std::vector<std::string> refused;
};

FlagData loadFlagData(const std::string& path);

// The flags a command reads: those named, typed by the data where the name gives no type, or else
// every flag of the data.
std::vector<Flag> selectFlags(const std::vector<Requested>& requested,
                              const std::map<std::string, Type>& inData);

}  // namespace qoflags
