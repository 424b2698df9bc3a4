#pragma once

// Inner workings of the stand-in SDK, shared by its translation units. Not installed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ldclientapi/Standin.h"

namespace ldstandin::detail {
class FlagSource;
}

// The objects behind the opaque handles.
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

using nlohmann::json;

enum class Kind { Config, Client, User, Json, Text };
const char* kindName(Kind kind);

// Where the values of a client's variations come from. Implementations lock for themselves; the
// SDK calls them with its state lock held, so they must never call back into the SDK or into a
// callback from these members.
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

// Every handle and text the SDK handed out, by address.
struct Entry {
    enum class Status { Live, Closed, GivenToSdk, Freed };
    Kind kind = Kind::Json;
    std::uint64_t serial = 0;
    Status status = Status::Live;
};

// All of the SDK's state behind one lock. Never destroyed, so that an SDK thread still running
// while the process exits finds it intact.
struct State {
    std::mutex mutex;
    std::unordered_map<const void*, Entry> registry;
    // Released objects of every kind keep their memory and their entry a while, so that a double
    // free or a use after close is recognised instead of hitting a reused address. Only the
    // newest are kept: whatever the length of a run, the SDK holds a bounded amount.
    std::deque<const void*> quarantine;
    std::uint64_t serials[5] = {};
    std::size_t outstanding = 0;
    std::vector<std::string> faults;
    Script script;
    std::map<std::string, json> flags;
    std::vector<LDClient*> clients;
    LDClient* lastClient = nullptr;
    LDConfig* lastConfig = nullptr;
    // The configuration of the latest start that made no client: still the caller's to set and to
    // start again, until it starts another one.
    LDConfig* unstarted = nullptr;

    std::atomic<LDLogCallback> logger{nullptr};
    std::atomic<int> logLevel{0};
    std::atomic<LDStatusCallback> statusCallback{nullptr};

    // With the lock held.
    void add(const void* pointer, Kind kind, bool callerOwned);
    std::string describe(const void* pointer) const;
    void fault(const char* call, const std::string& message);
    bool scriptedNull(NullResult which) const;
    // The object behind `pointer` when it is a live handle of `kind`; null (and a fault, unless the
    // pointer is null) otherwise.
    void* use(const void* pointer, Kind kind, const char* call);
    // A caller-owned text or JSON value passes to the SDK (taken over) or is released (freed).
    void retire(const void* pointer, Entry::Status status);
    // An object nothing may use any more goes into quarantine with this status; the oldest
    // there are destroyed and forgotten.
    void release(const void* pointer, Entry::Status status);
    // A closed client whose SDK thread has stopped, with its configuration (once no other client
    // uses it) and its user.
    void releaseClient(LDClient* client);
    char* newText(const std::string& text);
    LDJSON* newJson(json value);
};
State& state();

// ---- journal ------------------------------------------------------------------------------------

bool journaling();
// Appends a call without a result yet and gives its position; finish fills in the result.
std::uint64_t journalBegin(const char* name, std::vector<std::string> args);
void journalFinish(std::uint64_t position, std::string result);

std::string printText(const char* text);
std::string printBool(int value);
std::string printFn(const void* fn);

// Journals one SDK call: arguments when made, the result when it returns.
class Recorder {
public:
    explicit Recorder(const char* name) : name_(name), on_(journaling()) {}
    bool on() const { return on_; }
    void args(std::vector<std::string> printed) {
        if (on_)
            position_ = journalBegin(name_, std::move(printed));
    }
    void result(std::string printed) {
        if (on_)
            journalFinish(position_, std::move(printed));
    }
    const char* name() const { return name_; }

private:
    const char* name_;
    bool on_;
    std::uint64_t position_ = 0;
};

// The handles' printed forms, taken under the state lock.
std::vector<std::string> describeAll(std::initializer_list<const void*> pointers);

// Parses JSON text; discarded when it is not JSON or is nested deeper than the parser can safely
// recurse.
json parseJson(const std::string& text);

// Lines of the SDK's own, through the installed logger when its threshold lets them through.
void log(int level, const std::string& line);

}  // namespace ldstandin::detail
