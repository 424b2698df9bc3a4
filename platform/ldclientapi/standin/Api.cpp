// The SDK's C interface. Every call is journaled, checks its handles against the registry and
// reports misuse as a fault instead of crashing. Nothing is thrown out of it.

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "Internal.h"
#include "Service.h"

using namespace ldstandin;
using namespace ldstandin::detail;

namespace {

using Lock = std::unique_lock<std::mutex>;

// Keeps exceptions inside the C boundary: whatever body throws, a failed allocation included,
// becomes the fallback. The lock and the recorder that body declares are destroyed during
// unwinding, so the state mutex is free again before the fallback is returned.
template <typename R, typename F>
R guarded(R fallback, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// The same for calls that return nothing. A throw ends the body where it happens and the caller is
// not told; what was stored before it stays stored.
template <typename F>
void guardedVoid(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// Takes long long so that int and unsigned int both widen without loss: a wait of 4294967295
// milliseconds prints as that number and not as -1.
std::string printInt(long long value) {
    return std::to_string(value);
}

// Goes through the JSON library, so a double is journaled in the form it has in serialized JSON:
// 1.0 prints as 1.0, where std::to_string would give 1.000000.
std::string printDouble(double value) {
    return json(value).dump();
}

// Compact output, with non-ASCII characters left as UTF-8. The replace handler is needed because
// the default one throws on invalid UTF-8, and guarded would then turn a mere formatting problem
// into a failed call.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The primary template has no body on purpose of safety in use: a handle type without a
// specialization below does not build, so setter cannot ask the registry for one kind and cast to
// another.
template <typename Handle>
constexpr Kind kindOf();
template <>
constexpr Kind kindOf<LDConfig>() {
    return Kind::Config;
}
template <>
constexpr Kind kindOf<LDUser>() {
    return Kind::User;
}

// A setter on a configuration or a user: `apply` runs on the live object; a bad handle gives 0
// (with a fault).
template <typename Handle, typename F>
LDBoolean setter(const char* name, Handle* handle, std::string printed, F&& apply) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        // The handle is described before it is checked, so that the journal also shows a bad one.
        // The test of rec.on() saves building the strings when nothing is recorded.
        if (rec.on())
            rec.args({s.describe(handle), std::move(printed)});
        // The cast itself checks nothing. It holds because kindOf ties the kind asked of the
        // registry to the type cast to.
        auto* live = static_cast<Handle*>(s.use(handle, kindOf<Handle>(), name));
        // apply runs with the state mutex held and must not lock it again, since std::mutex is not
        // recursive. It may still refuse the value by returning 0.
        LDBoolean result = live ? apply(*live) : 0;
        rec.result(printBool(result));
        return result;
    });
}

// A JSON value given to the SDK with a setter: whatever becomes of the setter, the value is the
// SDK's afterwards. Gives its value, or nothing for a bad handle.
std::optional<json> takeOver(State& s, LDJSON* value, const char* name) {
    auto* live = static_cast<LDJSON*>(s.use(value, Kind::Json, name));
    if (!live)
        return std::nullopt;
    // The value is moved out while the object is known to be live, and only then is the handle
    // retired. A later LDFree of that handle is a fault, because the caller no longer owns it.
    json taken = std::move(live->value);
    s.retire(live, Entry::Status::GivenToSdk);
    return taken;
}

std::vector<std::string> textsOf(const json& array) {
    std::vector<std::string> texts;
    // An item that is not a text is kept as its JSON form instead of being dropped: ["email", 5]
    // gives email and 5, the first without its quotes.
    for (const json& item : array)
        texts.push_back(item.is_string() ? item.get<std::string>() : dump(item));
    return texts;
}

// The private attributes of a configuration or a user. The array is the SDK's afterwards, whether
// it was accepted or not.
template <typename Handle>
LDBoolean setPrivateAttributes(const char* name, Handle* handle, LDJSON* attributes) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(handle), s.describe(attributes)});
        auto* live = static_cast<Handle*>(s.use(handle, kindOf<Handle>(), name));
        // Runs even when the configuration or user turned out bad. Returning early on a bad handle
        // would leave the array with a caller who, by the interface, has already given it away.
        std::optional<json> taken = takeOver(s, attributes, name);
        LDBoolean result = 0;
        // Success replaces the earlier list, it does not add to it. A value that is not an array
        // is consumed all the same, gives 0 and leaves the earlier list in place.
        if (live && taken && taken->is_array()) {
            live->view.privateAttributes = textsOf(*taken);
            result = 1;
        }
        rec.result(printBool(result));
        return result;
    });
}

// A client handle for a query: the live client and its flag source, or null.
LDClient* liveClient(State& s, LDClient* client, const char* name) {
    return static_cast<LDClient*>(s.use(client, Kind::Client, name));
}

// The fallback is printed only for the journal: a double's printed form costs allocations that a
// variation read has no other need of.
template <typename T, typename Read>
T variation(const char* name, LDClient* client, const char* key, T fallback,
            std::string (*printFallback)(T), Read read) {
    // The shared path of the boolean, int and double reads. A bad client, a null key, a flag
    // without a value and a value of the wrong type all end in the fallback, so the caller cannot
    // tell them apart from the result. The type test is left to read, which gets the fallback for
    // that purpose.
    return guarded<T>(fallback, [&]() -> T {
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client), printText(key), printFallback(fallback)});
        T result = fallback;
        LDClient* live = liveClient(s, client, name);
        if (live && key) {
            if (std::optional<json> value = live->source->value(key))
                result = read(*value, fallback);
        }
        if (rec.on()) {
            if constexpr (std::is_same_v<T, double>)
                rec.result(printDouble(result));
            else if constexpr (std::is_same_v<T, int>)
                rec.result(printInt(result));
            else
                rec.result(printBool(result));
        }
        return result;
    });
}

}  // namespace

extern "C" {

void LDConfigureGlobalLogger(int level, LDLogCallback logger) {
    // Level and logger are stored atomically, without this call taking the state mutex. The level
    // is kept as given, with no range check, and a null logger is accepted.
    guardedVoid([&] {
        Recorder rec("LDConfigureGlobalLogger");
        rec.args({printInt(level), printFn(reinterpret_cast<const void*>(logger))});
        State& s = state();
        s.logLevel.store(level);
        s.logger.store(logger);
    });
}

void LDSetClientStatusCallback(LDStatusCallback callback) {
    // There is one callback for the whole process, not one per client: a later call replaces it
    // and null removes it. To hear about a start-up it has to be set before LDClientInit, which
    // runs the start-up.
    guardedVoid([&] {
        Recorder rec("LDSetClientStatusCallback");
        rec.args({printFn(reinterpret_cast<const void*>(callback))});
        state().statusCallback.store(callback);
    });
}

LDConfig* LDConfigNew(const char* clientKey) {
    return guarded<LDConfig*>(nullptr, [&]() -> LDConfig* {
        Recorder rec("LDConfigNew");
        // The key is a secret: it is kept in the configuration and printed nowhere.
        rec.args({clientKey ? "<secret>" : "null"});
        if (!clientKey) {
            rec.result("null");
            return nullptr;
        }
        State& s = state();
        Lock lock(s.mutex);
        // Owned here until the registry has it: a failed entry must not leak the object.
        auto made = std::make_unique<LDConfig>();
        made->clientKey = clientKey;
        s.add(made.get(), Kind::Config, false);
        LDConfig* config = made.release();
        rec.result(s.describe(config));
        return config;
    });
}

LDBoolean LDConfigSetVerifyPeer(LDConfig* config, LDBoolean verifyPeer) {
    return setter("LDConfigSetVerifyPeer", config, printBool(verifyPeer), [&](LDConfig& c) {
        // Any non-zero value counts as true, so 2 and -1 are stored as true as well.
        c.view.verifyPeer = verifyPeer != 0;
        return 1;
    });
}

LDBoolean LDConfigSetOffline(LDConfig* config, LDBoolean offline) {
    return setter("LDConfigSetOffline", config, printBool(offline), [&](LDConfig& c) {
        c.view.offline = offline != 0;
        return 1;
    });
}

LDBoolean LDConfigSetPrivateAttributes(LDConfig* config, LDJSON* attributes) {
    return setPrivateAttributes("LDConfigSetPrivateAttributes", config, attributes);
}

LDBoolean LDConfigSetStreaming(LDConfig* config, LDBoolean streaming) {
    return setter("LDConfigSetStreaming", config, printBool(streaming), [&](LDConfig& c) {
        c.view.streaming = streaming != 0;
        return 1;
    });
}

LDBoolean LDConfigSetPollingIntervalMillis(LDConfig* config, int milliseconds) {
    return setter("LDConfigSetPollingIntervalMillis", config, printInt(milliseconds),
                  [&](LDConfig& c) {
                      // Kept exactly as given: no minimum is applied, and zero or a negative
                      // number is stored and answered with 1.
                      c.view.pollingIntervalMillis = milliseconds;
                      return 1;
                  });
}

LDBoolean LDConfigSetProxyURI(LDConfig* config, const char* proxy) {
    return setter("LDConfigSetProxyURI", config, printText(proxy), [&](LDConfig& c) {
        // Null is accepted here and clears the proxy, unlike the certificate path in the next
        // setter, where null is refused.
        c.view.proxy = proxy ? proxy : "";
        return 1;
    });
}

LDBoolean LDConfigSetSSLCertificateAuthority(LDConfig* config, const char* path) {
    return setter("LDConfigSetSSLCertificateAuthority", config, printText(path), [&](LDConfig& c) {
        // The script can make this setter refuse a good path. On either refusal the earlier path
        // stays. The script is read under the lock that setter already holds.
        if (!path || state().script.certificateAuthorityRefused)
            return 0;
        c.view.certificateAuthority = path;
        return 1;
    });
}

LDUser* LDUserNew(const char* key) {
    return guarded<LDUser*>(nullptr, [&]() -> LDUser* {
        Recorder rec("LDUserNew");
        rec.args({printText(key)});
        // A null key gives no user and leaves nothing in the registry. An empty key is not null
        // and does make a user.
        if (!key) {
            rec.result("null");
            return nullptr;
        }
        State& s = state();
        Lock lock(s.mutex);
        auto made = std::make_unique<LDUser>();
        made->view.key = key;
        s.add(made.get(), Kind::User, false);
        LDUser* user = made.release();
        rec.result(s.describe(user));
        return user;
    });
}

LDBoolean LDUserSetAnonymous(LDUser* user, LDBoolean anonymous) {
    return setter("LDUserSetAnonymous", user, printBool(anonymous), [&](LDUser& u) {
        u.view.anonymous = anonymous != 0;
        return 1;
    });
}

LDBoolean LDUserSetEmail(LDUser* user, const char* email) {
    return setter("LDUserSetEmail", user, printText(email), [&](LDUser& u) {
        // Null is refused and the earlier email stays, while an empty text is stored. The 0 is the
        // same as for a bad user handle.
        if (!email)
            return 0;
        u.view.email = email;
        return 1;
    });
}

LDBoolean LDUserSetCountry(LDUser* user, const char* country) {
    return setter("LDUserSetCountry", user, printText(country), [&](LDUser& u) {
        if (!country)
            return 0;
        u.view.country = country;
        return 1;
    });
}

LDBoolean LDUserSetPrivateAttributes(LDUser* user, LDJSON* attributes) {
    return setPrivateAttributes("LDUserSetPrivateAttributes", user, attributes);
}

LDBoolean LDUserSetCustomAttributesJSON(LDUser* user, LDJSON* custom) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        const char* name = "LDUserSetCustomAttributesJSON";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(user), s.describe(custom)});
        auto* live = static_cast<LDUser*>(s.use(user, Kind::User, name));
        std::optional<json> taken = takeOver(s, custom, name);
        LDBoolean result = 0;
        // Only a JSON object will do. An array or a text is consumed, gives 0 and leaves the
        // user's earlier attributes alone. An accepted object replaces the earlier one whole:
        // {"a":1} followed by {"b":2} leaves only b.
        if (live && taken && taken->is_object()) {
            live->view.custom = std::move(*taken);
            result = 1;
        }
        rec.result(printBool(result));
        return result;
    });
}

LDJSON* LDNewArray(void) {
    return guarded<LDJSON*>(nullptr, [&]() -> LDJSON* {
        Recorder rec("LDNewArray");
        rec.args({});
        State& s = state();
        Lock lock(s.mutex);
        LDJSON* array = s.newJson(json::array());
        rec.result(s.describe(array));
        return array;
    });
}

LDJSON* LDNewText(const char* text) {
    return guarded<LDJSON*>(nullptr, [&]() -> LDJSON* {
        Recorder rec("LDNewText");
        rec.args({printText(text)});
        if (!text) {
            rec.result("null");
            return nullptr;
        }
        State& s = state();
        Lock lock(s.mutex);
        // The explicit std::string makes this a JSON text whatever it contains: "5" stays the text
        // 5, whereas LDJSONDeserialize makes the number 5 of it.
        LDJSON* made = s.newJson(json(std::string(text)));
        rec.result(s.describe(made));
        return made;
    });
}

LDBoolean LDArrayPush(LDJSON* array, LDJSON* item) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        const char* name = "LDArrayPush";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(array), s.describe(item)});
        LDBoolean result = 0;
        auto* target = static_cast<LDJSON*>(s.use(array, Kind::Json, name));
        // The item is checked even when the array is already known to be bad, so that misuse of
        // either handle is reported.
        auto* pushed = static_cast<LDJSON*>(s.use(item, Kind::Json, name));
        // Without this test the value would be moved into itself and the array then retired as its
        // own item, while the caller still holds the handle.
        if (target && pushed && target == pushed) {
            s.fault(name, s.describe(array) + " pushed into itself");
        } else if (target && pushed && target->value.is_array()) {
            // The item becomes the array's, and with it the SDK's.
            target->value.push_back(std::move(pushed->value));
            // The item is retired only after a successful push. When the target is not an array,
            // the item keeps its value and its status.
            s.retire(pushed, Entry::Status::GivenToSdk);
            result = 1;
        }
        rec.result(printBool(result));
        return result;
    });
}

LDJSON* LDJSONDeserialize(const char* text) {
    return guarded<LDJSON*>(nullptr, [&]() -> LDJSON* {
        Recorder rec("LDJSONDeserialize");
        rec.args({printText(text)});
        State& s = state();
        Lock lock(s.mutex);
        LDJSON* made = nullptr;
        // The text is tested first, so a null text never asks the script.
        if (text && !s.scriptedNull(NullResult::JSONDeserialize)) {
            json parsed = parseJson(text);
            // A discarded value is the JSON library's mark for a failed parse and must not become
            // a handle. A JSON null is a proper value and does get one, so it differs from the
            // null pointer returned for bad text.
            if (!parsed.is_discarded())
                made = s.newJson(std::move(parsed));
        }
        rec.result(s.describe(made));
        return made;
    });
}

char* LDJSONSerialize(const LDJSON* value) {
    return guarded<char*>(nullptr, [&]() -> char* {
        const char* name = "LDJSONSerialize";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(value)});
        char* text = nullptr;
        auto* live = static_cast<const LDJSON*>(s.use(value, Kind::Json, name));
        // The JSON value is only read and stays the caller's. The text is a separate allocation
        // with its own registry entry, and each needs its own LDFree.
        if (live && !s.scriptedNull(NullResult::JSONSerialize))
            text = s.newText(dump(live->value));
        rec.result(printText(text));
        return text;
    });
}

// Checks and bookkeeping happen under the state mutex, the start-up after it is released. A live
// user is consumed on every path, while the configuration outlasts a failed start and can be set
// and tried again.
LDClient* LDClientInit(LDConfig* config, LDUser* user, unsigned int maxWaitMilliseconds) {
    return guarded<LDClient*>(nullptr, [&]() -> LDClient* {
        const char* name = "LDClientInit";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(config), s.describe(user), printInt(maxWaitMilliseconds)});
        auto* liveConfig = static_cast<LDConfig*>(s.use(config, Kind::Config, name));
        auto* liveUser = static_cast<LDUser*>(s.use(user, Kind::User, name));
        // The user is the SDK's from here on, whether or not a client comes of it.
        if (liveUser)
            s.registry.at(liveUser).status = Entry::Status::GivenToSdk;
        // Recorded before the handles are judged, so a failed start shows up too: lastConfig is
        // then the handle as passed, and lastClient stays null until a client has been made.
        s.lastConfig = config;
        s.lastClient = nullptr;
        // A caller that starts with another configuration has moved on from the one that made no
        // client: nothing may use it any more.
        if (s.unstarted && s.unstarted != config) {
            // Both tests are needed before the release: a configuration with a client is still
            // pointed to by that client, and one that is no longer live must not be released
            // again.
            if (s.unstarted->clients == 0 &&
                s.registry.at(s.unstarted).status == Entry::Status::Live)
                s.release(s.unstarted, Entry::Status::GivenToSdk);
            s.unstarted = nullptr;
        }
        if (!liveConfig || s.script.clientInitReturnsNull) {
            // No client holds the user: nothing can use it any more. The configuration stays
            // the caller's to set and to start again.
            if (liveUser)
                s.release(liveUser, Entry::Status::GivenToSdk);
            // Remembered instead of released, because the caller may start it again. For example,
            // a failed start with A followed by one with A keeps it, but a following start with B
            // releases A.
            if (liveConfig && liveConfig->clients == 0)
                s.unstarted = liveConfig;
            rec.result("null");
            return nullptr;
        }
        s.unstarted = nullptr;
        auto client = std::make_unique<LDClient>();
        client->config = liveConfig;
        // May be null, since a bad user handle does not stop the client from being made.
        // LDClientIdentify therefore tests the previous user before releasing it.
        client->user = liveUser;
        // Copied once at the start. A later LDConfigSetOffline does not reach this flag;
        // LDClientSetOffline and LDClientSetOnline change it.
        client->offline = liveConfig->view.offline;
        client->source = makeSource(client.get());
        s.add(client.get(), Kind::Client, false);
        // Counted only once the registry has the client. If makeSource or add throws, the
        // unique_ptr destroys the client and the configuration's count is still right.
        ++liveConfig->clients;
        LDClient* made = client.release();
        s.clients.push_back(made);
        s.lastClient = made;
        FlagSource* source = made->source.get();
        if (rec.on())
            rec.result(s.describe(made));
        // Must come before start: the SDK thread needs this mutex to finish the start-up, and the
        // caller would otherwise hold it while waiting for that thread.
        lock.unlock();
        // The start-up runs on the SDK's own thread; the caller waits for it here.
        source->start(maxWaitMilliseconds);
        // The client is returned whatever came of the start-up. A caller that needs to know asks
        // LDClientIsInitialized or waits again with LDClientAwaitInitialized.
        return made;
    });
}

LDBoolean LDClientIdentify(LDClient* client, LDUser* user) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        const char* name = "LDClientIdentify";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client), s.describe(user)});
        LDClient* live = liveClient(s, client, name);
        auto* liveUser = static_cast<LDUser*>(s.use(user, Kind::User, name));
        if (liveUser)
            s.registry.at(liveUser).status = Entry::Status::GivenToSdk;
        LDBoolean result = 0;
        if (live && liveUser) {
            // The previous user is no one's any more; its view went to the flag source.
            if (live->user)
                s.release(live->user, Entry::Status::GivenToSdk);
            live->user = liveUser;
            // Called with the state mutex held, unlike start and awaitInitialized, so the source
            // must not wait here for the SDK thread, which may need that mutex.
            live->source->identify(liveUser->view);
            result = 1;
        } else if (liveUser) {
            // No client took the user, so it is released at once; nothing else would do it later.
            // Identifying B on a client that holds A releases A and keeps B, while identifying B
            // on a bad client releases B.
            s.release(liveUser, Entry::Status::GivenToSdk);
        }
        rec.result(printBool(result));
        return result;
    });
}

LDBoolean LDClientIsInitialized(LDClient* client) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        const char* name = "LDClientIsInitialized";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client)});
        LDClient* live = liveClient(s, client, name);
        // A bad client gives 0, the same answer as a client that is not initialized. Only the
        // fault tells the two apart.
        LDBoolean result = live && live->source->initialized();
        rec.result(printBool(result));
        return result;
    });
}

LDBoolean LDClientAwaitInitialized(LDClient* client, unsigned int milliseconds) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        const char* name = "LDClientAwaitInitialized";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client), printInt(milliseconds)});
        LDClient* live = liveClient(s, client, name);
        if (!live) {
            rec.result(printBool(0));
            return 0;
        }
        FlagSource* source = live->source.get();
        // The source pointer is fetched before this, while the client is known to be live; the
        // wait then uses the source alone.
        lock.unlock();
        // Waits without the state lock: the SDK thread needs it to finish the start-up.
        LDBoolean result = source->awaitInitialized(milliseconds);
        rec.result(printBool(result));
        return result;
    });
}

LDBoolean LDClientIsOffline(LDClient* client) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        const char* name = "LDClientIsOffline";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client)});
        LDClient* live = liveClient(s, client, name);
        // Reports the mode that was asked for, by the configuration or the last switch. It says
        // nothing about whether the source has values or a connection.
        LDBoolean result = live && live->offline;
        rec.result(printBool(result));
        return result;
    });
}

// Serves both switches. The name is passed in so that the journal and any fault carry the call the
// caller really made.
static LDBoolean setClientOffline(const char* name, LDClient* client, bool offline) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client)});
        LDClient* live = liveClient(s, client, name);
        if (live) {
            // The client's flag answers LDClientIsOffline and the source acts on its own copy.
            // Changing both under one lock keeps them the same when two threads switch at once.
            live->offline = offline;
            live->source->setOffline(offline);
        }
        // Success means only that the handle was live: setting the mode the client already has
        // gives 1 again.
        rec.result(printBool(live != nullptr));
        return live != nullptr;
    });
}

LDBoolean LDClientSetOffline(LDClient* client) {
    return setClientOffline("LDClientSetOffline", client, true);
}

LDBoolean LDClientSetOnline(LDClient* client) {
    return setClientOffline("LDClientSetOnline", client, false);
}

LDBoolean LDClientClose(LDClient* client) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        const char* name = "LDClientClose";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client)});
        LDClient* live = liveClient(s, client, name);
        if (!live) {
            rec.result(printBool(0));
            return 0;
        }
        // The SDK thread stops first: until then it may still use the client, and a listener or
        // log line it is delivering may read flags through it.
        FlagSource* source = live->source.get();
        // A callback still being delivered may call back into this interface, which takes the same
        // mutex. Holding it here would leave close waiting for a thread that waits for this one.
        lock.unlock();
        const bool stopped = source->close();
        lock.lock();
        // The first check no longer counts after the unlocked stretch. If threads A and B both
        // passed it and A locks first, A closes the client, and B finds the entry no longer live
        // and gets 0. The pointer serves only as a key here.
        if (s.registry.at(live).status != Entry::Status::Live) {
            // Another caller closed it meanwhile.
            s.fault(name, s.describe(live) + " closed twice at once");
            rec.result(printBool(0));
            return 0;
        }
        s.clients.erase(std::find(s.clients.begin(), s.clients.end(), live));
        // The configuration ends together with its client. This has to come before releaseClient,
        // because the configuration is reached through the client.
        s.registry.at(live->config).status = Entry::Status::Closed;
        if (stopped) {
            s.releaseClient(live);
        } else {
            // Its SDK thread still runs and may reach it: kept for good, still refused to callers.
            s.registry.at(live).status = Entry::Status::Closed;
        }
        // Also 1 when the SDK thread did not stop: the memory is kept, but for the caller the
        // handle is finished either way.
        rec.result(printBool(1));
        return 1;
    });
}

LDBoolean LDBoolVariation(LDClient* client, const char* key, LDBoolean fallback) {
    // Only a JSON boolean counts. A flag holding 1 or the text "true" gives the fallback.
    return variation<LDBoolean>(
        "LDBoolVariation", client, key, fallback, [](LDBoolean f) { return printBool(f); },
        [](const json& v, LDBoolean f) -> LDBoolean { return v.is_boolean() ? v.get<bool>() : f; });
}

int LDIntVariation(LDClient* client, const char* key, int fallback) {
    return variation<int>(
        "LDIntVariation", client, key, fallback, [](int f) { return printInt(f); },
        [](const json& v, int f) -> int {
            // Unsigned comes first because the library counts unsigned values as integers too.
            // Read as a signed 64-bit number, 18446744073709551615 would become -1 and pass the
            // range test below. Here it exceeds INT_MAX and gives the fallback, as 3000000000
            // does.
            if (v.is_number_unsigned())
                return v.get<std::uint64_t>() <= INT_MAX ? v.get<int>() : f;
            if (v.is_number_integer()) {
                auto n = v.get<std::int64_t>();
                return n >= INT_MIN && n <= INT_MAX ? static_cast<int>(n) : f;
            }
            // Floating-point values end here, even whole ones: a flag holding 3.0 gives the
            // fallback and is not rounded or cut.
            return f;
        });
}

double LDDoubleVariation(LDClient* client, const char* key, double fallback) {
    // Any JSON number is accepted, so an integer flag of 3 reads as 3.0. The reverse does not hold
    // for LDIntVariation.
    return variation<double>(
        "LDDoubleVariation", client, key, fallback, [](double f) { return printDouble(f); },
        [](const json& v, double f) -> double { return v.is_number() ? v.get<double>() : f; });
}

char* LDStringVariationAlloc(LDClient* client, const char* key, const char* fallback) {
    return guarded<char*>(nullptr, [&]() -> char* {
        const char* name = "LDStringVariationAlloc";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client), printText(key), printText(fallback)});
        char* result = nullptr;
        LDClient* live = liveClient(s, client, name);
        // A bad client or a scripted failure gives null even when a fallback was passed, so
        // callers must handle null in any case.
        if (live && !s.scriptedNull(NullResult::StringVariation)) {
            std::optional<json> value;
            if (key)
                value = live->source->value(key);
            // The result is a fresh text even when it repeats the fallback, so the caller releases
            // it with LDFree in both cases. Handing back the caller's own pointer would make that
            // LDFree a fault. A value that is not a text counts as missing.
            if (value && value->is_string())
                result = s.newText(value->get<std::string>());
            else if (fallback)
                result = s.newText(fallback);
        }
        rec.result(printText(result));
        return result;
    });
}

LDJSON* LDJSONVariation(LDClient* client, const char* key, const LDJSON* fallback) {
    return guarded<LDJSON*>(nullptr, [&]() -> LDJSON* {
        const char* name = "LDJSONVariation";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client), printText(key), s.describe(fallback)});
        LDJSON* result = nullptr;
        LDClient* live = liveClient(s, client, name);
        // Checked even if the flag turns out to have a value, so that a bad fallback handle does
        // not go unnoticed until the flag is missing.
        auto* liveFallback = static_cast<const LDJSON*>(s.use(fallback, Kind::Json, name));
        if (live && !s.scriptedNull(NullResult::JSONVariation)) {
            std::optional<json> value;
            if (key)
                value = live->source->value(key);
            // A value of any JSON type is passed on, with no type test as in the other reads. The
            // flag's value is moved, being a temporary, but the fallback is copied because it
            // stays the caller's.
            if (value)
                result = s.newJson(std::move(*value));
            else if (liveFallback)
                result = s.newJson(liveFallback->value);
        }
        rec.result(s.describe(result));
        return result;
    });
}

LDBoolean LDClientRegisterFeatureFlagListener(LDClient* client, const char* key,
                                              LDFlagListener listener) {
    return guarded<LDBoolean>(0, [&]() -> LDBoolean {
        const char* name = "LDClientRegisterFeatureFlagListener";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(client), printText(key),
                      printFn(reinterpret_cast<const void*>(listener))});
        LDClient* live = liveClient(s, client, name);
        LDBoolean result = 0;
        if (live && key && listener && !s.script.listenerRefused) {
            // Listeners of a key add up: registering the same one twice lists it twice. Whether
            // the flag exists is not checked, and nothing is called at this point.
            live->listeners[key].push_back(listener);
            result = 1;
        }
        rec.result(printBool(result));
        return result;
    });
}

void LDFree(void* pointer) {
    guardedVoid([&] {
        const char* name = "LDFree";
        Recorder rec(name);
        State& s = state();
        Lock lock(s.mutex);
        if (rec.on())
            rec.args({s.describe(pointer)});
        // Null is journaled and otherwise ignored, as with the C library's free, and is not a
        // fault.
        if (!pointer)
            return;
        // Looked up directly, since two kinds are acceptable here and each misuse has its own
        // message. The pointer is only a key until its entry is found, so a foreign one is never
        // read through.
        auto found = s.registry.find(pointer);
        if (found == s.registry.end()) {
            s.fault(name, "a pointer the SDK did not hand out");
            return;
        }
        const Entry& entry = found->second;
        // Tested before the status: configurations, users and clients are never ended with LDFree,
        // whatever state they are in.
        if (entry.kind != Kind::Text && entry.kind != Kind::Json) {
            s.fault(name, s.describe(pointer) + " is not a text or JSON value");
            return;
        }
        if (entry.status == Entry::Status::Freed) {
            s.fault(name, s.describe(pointer) + " freed twice");
            return;
        }
        // For example, a text made with LDNewText and pushed with LDArrayPush belongs to the
        // array. Freeing it here is reported and changes nothing.
        if (entry.status == Entry::Status::GivenToSdk) {
            s.fault(name, s.describe(pointer) + " was given to the SDK");
            return;
        }
        s.retire(pointer, Entry::Status::Freed);
    });
}

}  // extern "C"
