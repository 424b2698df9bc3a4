// The SDK's C interface for clients, and for the callbacks the host installs.

#include <algorithm>

#include "Call.h"
#include "Service.h"

using namespace ldstandin;
using namespace ldstandin::detail;

namespace {

// A call on a client that does nothing else: `body` runs on the live client; a bad handle gives
// 0 (with a fault).
template <typename Body>
LDBoolean onClient(const char* name, LDClient* client, Body&& body) {
    return call(name, {client}, asBool, [&](Inside& in) QO_REQUIRES(State::mutex) -> LDBoolean {
        LDClient* live = in.use(client);
        return live && body(*live);
    });
}

LDBoolean setClientOffline(const char* name, LDClient* client, bool offline) {
    return onClient(name, client, [&](LDClient& live) QO_REQUIRES(State::mutex) {
        live.offline = offline;
        live.source->setOffline(offline);
        return true;
    });
}

}  // namespace

extern "C" {

void LDConfigureGlobalLogger(int level, LDLogCallback logger) {
    call("LDConfigureGlobalLogger", {Int{level}, logger},
         [&](Inside& in) QO_REQUIRES(State::mutex) {
             in.state.logLevel.store(level);
             in.state.logger.store(logger);
         });
}

void LDSetClientStatusCallback(LDStatusCallback callback) {
    call("LDSetClientStatusCallback", {callback},
         [&](Inside& in) QO_REQUIRES(State::mutex) { in.state.statusCallback.store(callback); });
}

LDClient* LDClientInit(LDConfig* config, LDUser* user, unsigned int maxWaitMilliseconds) {
    const std::initializer_list<Arg> args = {config, user, Int{maxWaitMilliseconds}};
    return call("LDClientInit", args, asHandle,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDClient* {
                    State& s = in.state;
                    LDConfig* liveConfig = in.use(config);
                    LDUser* liveUser = in.use(user);
                    // The user is the SDK's from here on, whether or not a client comes of it.
                    if (liveUser)
                        s.registry.at(liveUser).status = Entry::Status::GivenToSdk;
                    s.lastConfig = config;
                    s.lastClient = nullptr;
                    // A caller that starts with another configuration has moved on from the one
                    // that made no client: nothing may use it any more.
                    if (s.unstarted && s.unstarted != config) {
                        if (s.unstarted->clients == 0 &&
                            s.registry.at(s.unstarted).status == Entry::Status::Live)
                            s.release(s.unstarted, Entry::Status::GivenToSdk);
                        s.unstarted = nullptr;
                    }
                    if (!liveConfig || s.script.clientInitReturnsNull) {
                        // No client holds the user: nothing can use it any more. The configuration
                        // stays the caller's to set and to start again.
                        if (liveUser)
                            s.release(liveUser, Entry::Status::GivenToSdk);
                        if (liveConfig && liveConfig->clients == 0)
                            s.unstarted = liveConfig;
                        return nullptr;
                    }
                    s.unstarted = nullptr;
                    auto client = std::make_unique<LDClient>();
                    client->config = liveConfig;
                    client->user = liveUser;
                    client->offline = liveConfig->view.offline;
                    client->source = makeSource(client.get());
                    LDClient* made = in.handOut(std::move(client));
                    ++liveConfig->clients;
                    s.clients.push_back(made);
                    s.lastClient = made;
                    FlagSource* source = made->source.get();
                    // The start-up runs on the SDK's own thread; the caller waits for it here.
                    in.unlocked([&] { source->start(maxWaitMilliseconds); });
                    return made;
                });
}

LDBoolean LDClientIdentify(LDClient* client, LDUser* user) {
    return call("LDClientIdentify", {client, user}, asBool,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDBoolean {
                    State& s = in.state;
                    LDClient* live = in.use(client);
                    LDUser* liveUser = in.use(user);
                    if (!liveUser)
                        return 0;
                    s.registry.at(liveUser).status = Entry::Status::GivenToSdk;
                    if (!live) {
                        s.release(liveUser, Entry::Status::GivenToSdk);
                        return 0;
                    }
                    // The previous user is no one's any more; its view went to the flag source.
                    if (live->user)
                        s.release(live->user, Entry::Status::GivenToSdk);
                    live->user = liveUser;
                    live->source->identify(liveUser->view);
                    return 1;
                });
}

LDBoolean LDClientIsInitialized(LDClient* client) {
    return onClient("LDClientIsInitialized", client, [](LDClient& live) QO_REQUIRES(State::mutex) {
        return live.source->initialized();
    });
}

LDBoolean LDClientAwaitInitialized(LDClient* client, unsigned int milliseconds) {
    const std::initializer_list<Arg> args = {client, Int{milliseconds}};
    return call("LDClientAwaitInitialized", args, asBool,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDBoolean {
                    LDClient* live = in.use(client);
                    if (!live)
                        return 0;
                    FlagSource* source = live->source.get();
                    // Waits without the state lock: the SDK thread needs it to finish the start-up.
                    return in.unlocked([&] { return source->awaitInitialized(milliseconds); });
                });
}

LDBoolean LDClientIsOffline(LDClient* client) {
    return onClient("LDClientIsOffline", client,
                    [](LDClient& live) QO_REQUIRES(State::mutex) { return live.offline; });
}

LDBoolean LDClientSetOffline(LDClient* client) {
    return setClientOffline("LDClientSetOffline", client, true);
}

LDBoolean LDClientSetOnline(LDClient* client) {
    return setClientOffline("LDClientSetOnline", client, false);
}

LDBoolean LDClientClose(LDClient* client) {
    return call("LDClientClose", {client}, asBool,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDBoolean {
                    State& s = in.state;
                    LDClient* live = in.use(client);
                    if (!live)
                        return 0;
                    // The SDK thread stops first: until then it may still use the client, and a
                    // listener or log line it is delivering may read flags through it.
                    FlagSource* source = live->source.get();
                    const bool stopped = in.unlocked([&] { return source->close(); });
                    if (s.registry.at(live).status != Entry::Status::Live) {
                        // Another caller closed it meanwhile.
                        in.fault(s.describe(live) + " closed twice at once");
                        return 0;
                    }
                    s.clients.erase(std::find(s.clients.begin(), s.clients.end(), live));
                    s.registry.at(live->config).status = Entry::Status::Closed;
                    if (stopped) {
                        s.releaseClient(live);
                    } else {
                        // Its SDK thread still runs and may reach it: kept for good, still refused
                        // to callers.
                        s.registry.at(live).status = Entry::Status::Closed;
                    }
                    return 1;
                });
}

LDBoolean LDClientRegisterFeatureFlagListener(LDClient* client, const char* key,
                                              LDFlagListener listener) {
    const std::initializer_list<Arg> args = {client, key, listener};
    return call("LDClientRegisterFeatureFlagListener", args, asBool,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDBoolean {
                    LDClient* live = in.use(client);
                    if (!live || !key || !listener || in.state.script.listenerRefused)
                        return 0;
                    live->listeners[key].push_back(listener);
                    return 1;
                });
}

}  // extern "C"
