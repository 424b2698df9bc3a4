#pragma once

// All of the stand-in SDK's state behind its one lock: the registry of every handle and text it
// handed out, the scripted answers, and the clients. Registry.cpp keeps the registry, Script.cpp
// the scripted answers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ldclientapi/Standin.h"

namespace ldstandin::detail {

using nlohmann::json;

enum class Kind { Config, Client, User, Json, Text };
const char* kindName(Kind kind);

// Every handle and text the SDK handed out, by address.
struct Entry {
    enum class Status { Live, Closed, GivenToSdk, Freed };
    Kind kind = Kind::Json;
    std::uint64_t serial = 0;
    Status status = Status::Live;
};

// Never destroyed, so that an SDK thread still running while the process exits finds it intact.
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

// Runs `f` on the state with its lock held, for the control surface's short looks and changes.
template <typename F>
auto withState(F&& f) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return f(s);
}

}  // namespace ldstandin::detail
