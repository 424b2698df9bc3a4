#pragma once

// All of the stand-in SDK's state behind its one lock: the registry of every handle and text it
// handed out, the scripted answers, and the clients. Registry.cpp keeps the registry, Script.cpp
// the scripted answers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ldclientapi/Standin.h"
#include "qo/ThreadSafety.h"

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

struct State {
    // The one lock, which guards the objects behind the handles too (Handles.h). Static, so that
    // the thread-safety analysis knows it by one name wherever it is taken.
    static qo::Mutex mutex;

    std::unordered_map<const void*, Entry> registry QO_GUARDED_BY(mutex);
    // Released objects of every kind keep their memory and their entry a while, so that a double
    // free or a use after close is recognised instead of hitting a reused address. Only the
    // newest are kept: whatever the length of a run, the SDK holds a bounded amount.
    std::deque<const void*> quarantine QO_GUARDED_BY(mutex);
    std::uint64_t serials[5] QO_GUARDED_BY(mutex) = {};
    std::size_t outstanding QO_GUARDED_BY(mutex) = 0;
    std::vector<std::string> faults QO_GUARDED_BY(mutex);
    Script script QO_GUARDED_BY(mutex);
    std::map<std::string, json> flags QO_GUARDED_BY(mutex);
    std::vector<LDClient*> clients QO_GUARDED_BY(mutex);
    LDClient* lastClient QO_GUARDED_BY(mutex) = nullptr;
    LDConfig* lastConfig QO_GUARDED_BY(mutex) = nullptr;
    // The configuration of the latest start that made no client: still the caller's to set and to
    // start again, until it starts another one.
    LDConfig* unstarted QO_GUARDED_BY(mutex) = nullptr;

    // Read by SDK threads that hold no lock.
    std::atomic<LDLogCallback> logger{nullptr};
    std::atomic<int> logLevel{0};
    std::atomic<LDStatusCallback> statusCallback{nullptr};

    void add(const void* pointer, Kind kind, bool callerOwned) QO_REQUIRES(mutex);
    std::string describe(const void* pointer) const QO_REQUIRES(mutex);
    void fault(const char* call, const std::string& message) QO_REQUIRES(mutex);
    bool scriptedNull(NullResult which) const QO_REQUIRES(mutex);
    // The entry of a pointer the SDK handed out; null, with a fault, for any other pointer.
    const Entry* entryOf(const void* pointer, const char* call) QO_REQUIRES(mutex);
    // The object behind `pointer` when it is a live handle of `kind`; null (and a fault, unless the
    // pointer is null) otherwise.
    void* use(const void* pointer, Kind kind, const char* call) QO_REQUIRES(mutex);
    // A caller-owned text or JSON value passes to the SDK (taken over) or is released (freed).
    void retire(const void* pointer, Entry::Status status) QO_REQUIRES(mutex);
    // An object nothing may use any more goes into quarantine with this status; the oldest
    // there are destroyed and forgotten.
    void release(const void* pointer, Entry::Status status) QO_REQUIRES(mutex);
    // A closed client whose SDK thread has stopped, with its configuration (once no other client
    // uses it) and its user.
    void releaseClient(LDClient* client) QO_REQUIRES(mutex);
    char* newText(const std::string& text) QO_REQUIRES(mutex);
    LDJSON* newJson(json value) QO_REQUIRES(mutex);
};
State& state();

// Runs `f` on the state with its lock held, for the control surface's short looks and changes.
// `f` says so with QO_REQUIRES(State::mutex).
template <typename F>
auto withState(F&& f) {
    qo::MutexLock lock(State::mutex);
    return f(state());
}

}  // namespace ldstandin::detail
