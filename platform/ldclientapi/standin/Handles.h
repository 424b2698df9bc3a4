#pragma once

// The objects behind the SDK's opaque handles.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FlagSource.h"
#include "State.h"
#include "ldclientapi/Standin.h"

struct LDConfig {
    std::string clientKey;
    ldstandin::ConfigView view;
    // Clients started with it and not yet released: its memory outlives the last of them.
    std::size_t clients = 0;
};

struct LDUser {
    ldstandin::UserView view;
};

struct LDJSON {
    nlohmann::json value;
};

struct LDClient {
    LDConfig* config = nullptr;
    LDUser* user = nullptr;  // the SDK's own; null when started without one
    bool offline = false;
    std::map<std::string, std::vector<LDFlagListener>> listeners;
    // Answers variations for the current user: the scripted answers, or the flag service.
    std::unique_ptr<ldstandin::detail::FlagSource> source;
};

namespace ldstandin::detail {

constexpr Kind kindOf(const LDConfig*) {
    return Kind::Config;
}
constexpr Kind kindOf(const LDUser*) {
    return Kind::User;
}
constexpr Kind kindOf(const LDClient*) {
    return Kind::Client;
}
constexpr Kind kindOf(const LDJSON*) {
    return Kind::Json;
}

}  // namespace ldstandin::detail
