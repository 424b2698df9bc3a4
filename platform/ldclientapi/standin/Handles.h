#pragma once

// The objects behind the SDK's opaque handles, all guarded by the state lock.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FlagSource.h"
#include "State.h"
#include "ldclientapi/Standin.h"
#include "qo/ThreadSafety.h"

struct LDConfig {
    std::string clientKey QO_GUARDED_BY(ldstandin::detail::State::mutex);
    ldstandin::ConfigView view QO_GUARDED_BY(ldstandin::detail::State::mutex);
    // Clients started with it and not yet released: its memory outlives the last of them.
    std::size_t clients QO_GUARDED_BY(ldstandin::detail::State::mutex) = 0;
};

struct LDUser {
    ldstandin::UserView view QO_GUARDED_BY(ldstandin::detail::State::mutex);
};

struct LDJSON {
    nlohmann::json value QO_GUARDED_BY(ldstandin::detail::State::mutex);
};

struct LDClient {
    LDConfig* config QO_GUARDED_BY(ldstandin::detail::State::mutex) = nullptr;
    // The SDK's own; null when started without one.
    LDUser* user QO_GUARDED_BY(ldstandin::detail::State::mutex) = nullptr;
    bool offline QO_GUARDED_BY(ldstandin::detail::State::mutex) = false;
    std::map<std::string, std::vector<LDFlagListener>> listeners
        QO_GUARDED_BY(ldstandin::detail::State::mutex);
    // Answers variations for the current user: the scripted answers, or the flag service.
    std::unique_ptr<ldstandin::detail::FlagSource> source
        QO_GUARDED_BY(ldstandin::detail::State::mutex);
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
