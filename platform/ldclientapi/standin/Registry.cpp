// The registry of every handle and text the SDK handed out: what each pointer is, whether it may
// still be used, and the quarantine that keeps released objects recognisable a while.

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "Handles.h"
#include "State.h"
#include "qo/NoDestructor.h"

namespace ldstandin {
namespace detail {

namespace {

// Deep enough that a double free is caught across a whole test, small enough that long runs of
// variations keep little memory.
constexpr std::size_t kQuarantine = 4096;

std::string statusText(Entry::Status status) {
    switch (status) {
        case Entry::Status::Closed:
            return "used after LDClientClose";
        case Entry::Status::GivenToSdk:
            return "used after it was given to the SDK";
        case Entry::Status::Freed:
            return "used after it was freed";
        case Entry::Status::Live:
            break;
    }
    return "live";
}

template <typename Object>
void destroyObject(const void* pointer) {
    delete static_cast<const Object*>(pointer);
}

void freeText(const void* pointer) {
    std::free(const_cast<void*>(pointer));
}

// What the registry knows of each kind, in the order of Kind.
struct KindTraits {
    const char* name;
    void (*destroy)(const void* pointer);
};
constexpr KindTraits kKinds[] = {
    {"config", destroyObject<LDConfig>},
    {"client", destroyObject<LDClient>},
    {"user", destroyObject<LDUser>},
    {"json", destroyObject<LDJSON>},
    {"text", freeText},
};
static_assert(std::size(kKinds) == static_cast<std::size_t>(Kind::Text) + 1);

}  // namespace

const char* kindName(Kind kind) {
    return kKinds[static_cast<int>(kind)].name;
}

qo::Mutex State::mutex;
// Constant-initialized, and nothing to destroy at exit: an SDK thread may still take it then.
static_assert(std::is_trivially_destructible_v<qo::Mutex>);

State& state() {
    static qo::NoDestructor<State> instance;
    return *instance;
}

void State::add(const void* pointer, Kind kind, bool callerOwned) {
    Entry entry;
    entry.kind = kind;
    entry.serial = ++serials[static_cast<int>(kind)];
    registry[pointer] = entry;
    if (callerOwned)
        ++outstanding;
}

std::string State::describe(const void* pointer) const {
    if (!pointer)
        return "null";
    auto found = registry.find(pointer);
    if (found == registry.end())
        return "unknown";
    return std::string(kindName(found->second.kind)) + "#" + std::to_string(found->second.serial);
}

void State::fault(const char* call, const std::string& message) {
    faults.push_back(std::string(call) + ": " + message);
}

const Entry* State::entryOf(const void* pointer, const char* call) {
    auto found = registry.find(pointer);
    if (found == registry.end()) {
        fault(call, "a pointer the SDK did not hand out");
        return nullptr;
    }
    return &found->second;
}

void* State::use(const void* pointer, Kind kind, const char* call) {
    if (!pointer)
        return nullptr;
    const Entry* found = entryOf(pointer, call);
    if (!found)
        return nullptr;
    const Entry& entry = *found;
    if (entry.kind != kind) {
        fault(call, describe(pointer) + " is not a " + kindName(kind));
        return nullptr;
    }
    if (entry.status != Entry::Status::Live) {
        fault(call, describe(pointer) + " " + statusText(entry.status));
        return nullptr;
    }
    return const_cast<void*>(pointer);
}

void State::retire(const void* pointer, Entry::Status status) {
    release(pointer, status);
    --outstanding;
}

void State::release(const void* pointer, Entry::Status status) {
    Entry& entry = registry.at(pointer);
    quarantine.push_back(pointer);  // first: when it cannot grow, the object stays as it was
    entry.status = status;
    while (quarantine.size() > kQuarantine) {
        const void* old = quarantine.front();
        quarantine.pop_front();
        auto found = registry.find(old);
        if (found == registry.end())
            continue;
        // Forgotten from here on: the address may come back as a new object.
        if (lastClient == old)
            lastClient = nullptr;
        if (lastConfig == old)
            lastConfig = nullptr;
        kKinds[static_cast<int>(found->second.kind)].destroy(old);
        registry.erase(found);
    }
}

void State::releaseClient(LDClient* client) {
    // The client goes first, so that it leaves the quarantine before the user and configuration
    // it points to: views of a closed client stay sound as long as it is known at all. Its flag
    // source goes with it, late enough for a caller that close let go of a wait in it to leave.
    client->listeners.clear();
    release(client, Entry::Status::Closed);
    if (client->user)
        release(client->user, Entry::Status::Closed);
    if (--client->config->clients == 0)
        release(client->config, Entry::Status::Closed);
}

char* State::newText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    try {
        add(copy, Kind::Text, true);
    } catch (...) {
        std::free(copy);  // not registered: no one else will
        throw;
    }
    return copy;
}

LDJSON* State::newJson(json value) {
    auto made = std::make_unique<LDJSON>(LDJSON{std::move(value)});
    add(made.get(), Kind::Json, true);
    return made.release();
}

}  // namespace detail

using namespace detail;

// ---- ownership ----------------------------------------------------------------------------------

std::string configClientKey(const LDConfig* config) {
    return withState([&](State& s) QO_REQUIRES(State::mutex) -> std::string {
        auto found = s.registry.find(config);
        if (!config || found == s.registry.end() || found->second.kind != Kind::Config)
            return {};
        return config->clientKey;
    });
}

std::size_t outstandingAllocations() {
    return withState([](State& s) QO_REQUIRES(State::mutex) { return s.outstanding; });
}

std::size_t trackedObjectCount() {
    return withState([](State& s) QO_REQUIRES(State::mutex) { return s.registry.size(); });
}

std::vector<std::string> faults() {
    return withState([](State& s) QO_REQUIRES(State::mutex) { return s.faults; });
}

}  // namespace ldstandin
