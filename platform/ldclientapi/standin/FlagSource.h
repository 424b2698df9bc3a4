#pragma once

// Where the values of a client's variations come from: the scripted answers (Script.cpp) or a flag
// service.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "State.h"
#include "ldclientapi/Standin.h"
#include "qo/ThreadSafety.h"

namespace ldstandin::detail {

using nlohmann::json;

// Implementations lock for themselves. The SDK calls most members with its state lock held, so
// those must never call back into the SDK or into a callback; the annotations say which.
class FlagSource {
public:
    virtual ~FlagSource() = default;
    // Called by LDClientInit without the state lock, once the client is registered; returns when
    // the client is initialized or the wait is over.
    virtual void start(unsigned maxWaitMilliseconds) QO_EXCLUDES(State::mutex) = 0;
    // The flag's value for the current user; nothing when the key is unknown.
    virtual std::optional<json> value(const std::string& key) QO_REQUIRES(State::mutex) = 0;
    virtual bool initialized() QO_REQUIRES(State::mutex) = 0;
    // Waits up to `milliseconds` for initialization; the result is initialized().
    virtual bool awaitInitialized(unsigned milliseconds) QO_EXCLUDES(State::mutex) = 0;
    // Waits up to `timeout` until the values are those of the user identified last; false when
    // the time ran out or the client is offline, closing or gave up.
    virtual bool awaitCurrentUser(std::chrono::milliseconds timeout) QO_EXCLUDES(State::mutex) = 0;
    virtual void identify(const UserView& user) QO_REQUIRES(State::mutex) = 0;
    virtual void setOffline(bool offline) QO_REQUIRES(State::mutex) = 0;
    // Called without the state lock: may join a thread that calls back into the SDK. False when
    // a thread of the SDK's was left running and may still touch the client, which then must
    // never be released.
    virtual bool close() QO_EXCLUDES(State::mutex) = 0;
};

// Answers from the script and the flags the tests set.
std::unique_ptr<FlagSource> makeScriptedSource();

}  // namespace ldstandin::detail
