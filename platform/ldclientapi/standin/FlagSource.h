#pragma once

// Where the values of a client's variations come from: the scripted answers (Script.cpp) or a flag
// service.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ldclientapi/Standin.h"

namespace ldstandin::detail {

using nlohmann::json;

// Implementations lock for themselves; the SDK calls them with its state lock held, so they must
// never call back into the SDK or into a callback from these members.
class FlagSource {
public:
    virtual ~FlagSource() = default;
    // Called by LDClientInit without the state lock, once the client is registered; returns when
    // the client is initialized or the wait is over.
    virtual void start(unsigned maxWaitMilliseconds) = 0;
    // The flag's value for the current user; nothing when the key is unknown.
    virtual std::optional<json> value(const std::string& key) = 0;
    virtual bool initialized() = 0;
    // Waits up to `milliseconds` for initialization; the result is initialized().
    virtual bool awaitInitialized(unsigned milliseconds) = 0;
    virtual void identify(const UserView& user) = 0;
    virtual void setOffline(bool offline) = 0;
    // Called without the state lock: may join a thread that calls back into the SDK. False when
    // a thread of the SDK's was left running and may still touch the client, which then must
    // never be released.
    virtual bool close() = 0;
};

// Answers from the script and the flags the tests set.
std::unique_ptr<FlagSource> makeScriptedSource();

}  // namespace ldstandin::detail
