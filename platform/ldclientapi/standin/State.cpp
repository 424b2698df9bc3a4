// The stand-in SDK's bookkeeping: the handle registry, the journal and the control surface.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <thread>

#include "Internal.h"

#include "flagdata/Evaluator.h"

namespace ldstandin {
namespace detail {

namespace {

// Deep enough that a double free is caught across a whole test, small enough that long runs of
// variations keep little memory.
constexpr std::size_t kQuarantine = 4096;

// State::use puts this after the handle's description, so a fault reads "client#1 used after
// LDClientClose".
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

// Has its own mutex, so recording a call never needs the state lock. A call is known by its
// position, base plus index, and not by its index alone, because clearing the journal empties the
// vector while calls may still be waiting to file their result.
struct Journal {
    std::mutex mutex;
    std::atomic<bool> on{true};
    std::vector<Call> calls;
    std::uint64_t base = 0;  // position of calls[0]; clearing moves it on
};

// Allocated once and never deleted, so a thread or static destructor that still makes calls while
// the process exits finds it intact.
Journal& theJournal() {
    static Journal* journal = new Journal;
    return *journal;
}

}  // namespace

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Config:
            return "config";
        case Kind::Client:
            return "client";
        case Kind::User:
            return "user";
        case Kind::Json:
            return "json";
        case Kind::Text:
            return "text";
    }
    return "?";
}

// Never destroyed, for the same reason as the journal.
State& state() {
    static State* instance = new State;
    return *instance;
}

// Registers a new object as Live under its address. With `callerOwned` it also counts as
// outstanding until retire() takes it off; an object added without it has to leave through
// release(), or the count would drop too far.
void State::add(const void* pointer, Kind kind, bool callerOwned) {
    Entry entry;
    entry.kind = kind;
    // The kind's enum value is the index, so a new Kind needs a larger `serials` array.
    // Incrementing first makes the first configuration config#1.
    entry.serial = ++serials[static_cast<int>(kind)];
    registry[pointer] = entry;
    if (callerOwned)
        ++outstanding;
}

std::string State::describe(const void* pointer) const {
    if (!pointer)
        return "null";
    // Looks only at the address and never reads through it, so a stray or already freed pointer
    // can be described too.
    auto found = registry.find(pointer);
    if (found == registry.end())
        return "unknown";
    return std::string(kindName(found->second.kind)) + "#" + std::to_string(found->second.serial);
}

void State::fault(const char* call, const std::string& message) {
    faults.push_back(std::string(call) + ": " + message);
}

bool State::scriptedNull(NullResult which) const {
    for (NullResult r : script.nullResults)
        if (r == which)
            return true;
    return false;
}

// Checks the registry before anyone reads through the pointer. A released object is reported with
// its status while its entry lasts; once it has been pushed out of the quarantine, the same
// address counts as one the SDK did not hand out. Null gives null without a fault.
void* State::use(const void* pointer, Kind kind, const char* call) {
    if (!pointer)
        return nullptr;
    auto found = registry.find(pointer);
    if (found == registry.end()) {
        fault(call, "a pointer the SDK did not hand out");
        return nullptr;
    }
    const Entry& entry = found->second;
    // Tested before the status, so a closed client passed as a user is reported as "client#1 is
    // not a user" and not as closed.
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

// The pointer must be registered and counted as outstanding. The count goes down last, so it is
// unchanged when release() throws.
void State::retire(const void* pointer, Entry::Status status) {
    release(pointer, status);
    --outstanding;
}

namespace {

// Has to mirror how each kind was allocated: texts come from malloc, and the rest are deleted as
// their real type so that their destructors run. A wrong `kind` would be undefined behaviour.
void destroy(const void* pointer, Kind kind) {
    switch (kind) {
        case Kind::Text:
            std::free(const_cast<void*>(pointer));
            return;
        case Kind::Json:
            delete static_cast<const LDJSON*>(pointer);
            return;
        case Kind::User:
            delete static_cast<const LDUser*>(pointer);
            return;
        case Kind::Config:
            delete static_cast<const LDConfig*>(pointer);
            return;
        case Kind::Client:
            delete static_cast<const LDClient*>(pointer);
            return;
    }
}

}  // namespace

// Marks the object and queues it; its memory is freed only when enough later releases push it out.
// An unregistered pointer makes at() throw before anything has changed.
void State::release(const void* pointer, Entry::Status status) {
    Entry& entry = registry.at(pointer);
    quarantine.push_back(pointer);  // first: when it cannot grow, the object stays as it was
    entry.status = status;
    // With 4096 objects queued, the next release makes 4097 and destroys the one released longest
    // ago.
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
        // Comes before the erase, which would invalidate `found` and the kind read from it.
        destroy(old, found->second.kind);
        registry.erase(found);
    }
}

// Drops the listeners at once, but the client, its user and perhaps its configuration only enter
// the quarantine, so views can still read them.
void State::releaseClient(LDClient* client) {
    // The client goes first, so that it leaves the quarantine before the user and configuration
    // it points to: views of a closed client stay sound as long as it is known at all. Its flag
    // source goes with it, late enough for a caller that close let go of a wait in it to leave.
    client->listeners.clear();
    release(client, Entry::Status::Closed);
    if (client->user)
        release(client->user, Entry::Status::Closed);
    // A configuration can serve several clients: with two, the first release leaves the count at 1
    // and the configuration live, and the second brings it to 0 and releases it.
    if (--client->config->clients == 0)
        release(client->config, Entry::Status::Closed);
}

// Allocates with malloc because destroy() gives texts back with free. Returns null, with nothing
// registered, when memory runs out.
char* State::newText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy)
        return nullptr;
    // The extra byte is the terminating zero that c_str() guarantees.
    std::memcpy(copy, text.c_str(), text.size() + 1);
    try {
        add(copy, Kind::Text, true);
    } catch (...) {
        std::free(copy);  // not registered: no one else will
        throw;
    }
    return copy;
}

// The unique_ptr owns the value until the registry has it, so it is not leaked when add() throws.
LDJSON* State::newJson(json value) {
    auto made = std::make_unique<LDJSON>(LDJSON{std::move(value)});
    add(made.get(), Kind::Json, true);
    return made.release();
}

// Takes the state lock itself, so a caller must not hold it. All pointers are described under one
// lock and therefore show the same moment.
std::vector<std::string> describeAll(std::initializer_list<const void*> pointers) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> printed;
    for (const void* p : pointers)
        printed.push_back(s.describe(p));
    return printed;
}

// Relaxed is enough, as no other data is published through this flag; a call that races with
// setJournaling may see either value.
bool journaling() {
    return theJournal().on.load(std::memory_order_relaxed);
}

// Returns the position to pass to journalFinish. With ten calls cleared earlier, `base` is 10, and
// the third call since then gets 10 + 3 - 1 = 12.
std::uint64_t journalBegin(const char* name, std::vector<std::string> args) {
    Journal& j = theJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.calls.push_back(Call{name, std::move(args), {}});
    return j.base + j.calls.size() - 1;
}

void journalFinish(std::uint64_t position, std::string result) {
    Journal& j = theJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // Position 12 with base 10 is index 2. A position below `base` belongs to a cleared call and
    // its result is dropped; that test comes first because the unsigned subtraction would wrap.
    if (position >= j.base && position - j.base < j.calls.size())
        j.calls[position - j.base].result = std::move(result);
}

// A null pointer prints as null without quotes, which keeps it apart from the text "null". Invalid
// UTF-8 is replaced, since dump would otherwise throw on it.
std::string printText(const char* text) {
    if (!text)
        return "null";
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string printBool(int value) {
    return value ? "true" : "false";
}

std::string printFn(const void* fn) {
    return fn ? "fn" : "null";
}

json parseJson(const std::string& text) {
    return flagdata::parseJson(text);
}

// Higher levels are more detailed: with a threshold of 4, a line of level 2 passes and one of
// level 6 does not. The pointer is loaded once, so the one tested is the one called.
void log(int level, const std::string& line) {
    State& s = state();
    LDLogCallback logger = s.logger.load();
    if (logger && level <= s.logLevel.load())
        logger(level, line.c_str());
}

// ---- the scripted answers -----------------------------------------------------------------------

namespace {

// Keeps nothing of its own and reads the shared state on each question, so setScript and setFlag
// also reach clients that are already running. User, offline switch and wait time make no
// difference to its answers.
class ScriptedSource : public FlagSource {
public:
    void start(unsigned) override {}
    // The state lock is held by every caller.
    std::optional<json> value(const std::string& key) override {
        const auto& flags = state().flags;
        auto found = flags.find(key);
        if (found == flags.end())
            return std::nullopt;
        // A copy, which stays good after the caller lets go of the lock and the flag is replaced.
        return found->second;
    }
    bool initialized() override { return state().script.initialized; }
    bool awaitInitialized(unsigned) override { return initialized(); }
    void identify(const UserView&) override {}
    void setOffline(bool) override {}
    bool close() override { return true; }
};

}  // namespace

std::unique_ptr<FlagSource> makeScriptedSource() {
    return std::make_unique<ScriptedSource>();
}

}  // namespace detail

using namespace detail;

// ---- journal ------------------------------------------------------------------------------------

bool Call::operator==(const Call& other) const {
    return name == other.name && args == other.args;
}

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << toString(call);
}

// A call without a result and one whose result has not been filed yet look the same: both end at
// the closing bracket.
std::string toString(const Call& call) {
    std::string printed = call.name + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i)
        printed += (i ? ", " : "") + call.args[i];
    printed += ")";
    if (!call.result.empty())
        printed += " -> " + call.result;
    return printed;
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<Call> journal() {
    auto& j = theJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.calls;
}

std::vector<std::string> journalNames() {
    std::vector<std::string> names;
    for (const Call& call : journal())
        names.push_back(call.name);
    return names;
}

void clearJournal() {
    auto& j = theJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // Must come before the clear, which sets the size to 0. After five calls `base` goes from 0 to
    // 5, so a late result for position 3 is ignored and not written into a newer call.
    j.base += j.calls.size();
    j.calls.clear();
}

// Calls already recorded stay, and journalFinish does not look at this flag, so a call begun
// before the switch still gets its result.
void setJournaling(bool on) {
    theJournal().on.store(on);
}

// Reads the configuration only once the registry knows it as one; null, unknown and other kinds
// give an empty string. The status is not checked, so a closed configuration still answers while
// it is tracked.
std::string configClientKey(const LDConfig* config) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.registry.find(config);
    if (!config || found == s.registry.end() || found->second.kind != Kind::Config)
        return {};
    return config->clientKey;
}

// ---- ownership ----------------------------------------------------------------------------------

std::size_t outstandingAllocations() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.outstanding;
}

std::size_t trackedObjectCount() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.registry.size();
}

std::vector<std::string> faults() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.faults;
}

// ---- scripted answers ---------------------------------------------------------------------------

void setScript(const Script& script) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script = script;
}

Script script() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.script;
}

void setFlag(const std::string& key, const nlohmann::json& value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.flags[key] = value;
}

void clearFlags() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.flags.clear();
}

// ---- views --------------------------------------------------------------------------------------

namespace {

// Items are quoted and escaped, so one that contains a comma stays recognisable: ["a", "b, c"] is
// two items.
template <typename T>
void printList(std::ostream& out, const std::vector<T>& items) {
    out << "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out << (i ? ", " : "") << printText(items[i].c_str());
    out << "]";
}

// Any handle of that kind ever made, live or closed: views are for assertions, also after close.
const void* known(const void* pointer, Kind kind) {
    State& s = state();
    auto found = s.registry.find(pointer);
    if (!pointer || found == s.registry.end() || found->second.kind != kind)
        return nullptr;
    return pointer;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ConfigView& view) {
    out << "{verifyPeer " << printBool(view.verifyPeer) << ", offline " << printBool(view.offline)
        << ", streaming " << printBool(view.streaming) << ", pollingIntervalMillis "
        << view.pollingIntervalMillis << ", proxy " << printText(view.proxy.c_str())
        << ", certificateAuthority " << printText(view.certificateAuthority.c_str())
        << ", privateAttributes ";
    printList(out, view.privateAttributes);
    return out << "}";
}

std::optional<ConfigView> configView(const LDConfig* config) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!known(config, Kind::Config))
        return std::nullopt;
    return config->view;
}

std::ostream& operator<<(std::ostream& out, const UserView& view) {
    out << "{key " << printText(view.key.c_str()) << ", anonymous " << printBool(view.anonymous)
        << ", email " << printText(view.email.c_str()) << ", country "
        << printText(view.country.c_str()) << ", privateAttributes ";
    printList(out, view.privateAttributes);
    return out << ", custom " << view.custom.dump(-1, ' ', false, json::error_handler_t::replace)
               << "}";
}

std::optional<UserView> userView(const LDUser* user) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!known(user, Kind::User))
        return std::nullopt;
    return user->view;
}

// Empty as well for a client that has no user.
std::optional<UserView> clientUser(const LDClient* client) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!known(client, Kind::Client) || !client->user)
        return std::nullopt;
    return client->user->view;
}

LDClient* lastClient() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastClient;
}

LDConfig* lastConfig() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastConfig;
}

// ---- driving the callbacks ----------------------------------------------------------------------

LDLogCallback installedLogger() {
    return state().logger.load();
}

int installedLogLevel() {
    return state().logLevel.load();
}

// Holds no lock during the call, so the logger may use the SDK itself.
void emitLog(int level, const char* text) {
    if (LDLogCallback logger = state().logger.load())
        logger(level, text);
}

namespace {

// A thread of the SDK's own that delivers one line at a time and then waits for the next. Lines
// are delivered on threads kept for reuse rather than on a new thread each: a long run would
// otherwise leave a dead thread's bookkeeping behind per line in some runtimes (the sanitizers').
class SdkThread {
public:
    // The detached thread uses this object for as long as the process runs, so an SdkThread must
    // never be destroyed.
    SdkThread() : thread_([this] { run(); }) { thread_.detach(); }

    // Serves one caller at a time. It returns only after the logger has, so `text` need not
    // outlive the call.
    void deliver(int level, const char* text) {
        std::unique_lock<std::mutex> lock(mutex_);
        level_ = level;
        text_ = text;
        pending_ = true;
        changed_.notify_all();
        // Both directions share one condition variable, and `pending_` tells whose turn it is.
        changed_.wait(lock, [&] { return !pending_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return pending_; });
            // The logger runs without the mutex. Reading `level_` and `text_` unlocked is sound
            // because the caller in deliver() waits, and nobody writes them, until `pending_` is
            // false again.
            lock.unlock();
            emitLog(level_, text_);
            lock.lock();
            pending_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    int level_ = 0;
    const char* text_ = nullptr;
    std::thread thread_;  // last: it starts running at once
};

// The idle ones. Lines that arrive together (one held in a pause, say) each get a thread of their
// own, so there are as many as there were lines at once, never more. Never destroyed: they wait
// for lines until the process ends.
struct SdkThreads {
    std::mutex mutex;
    std::vector<SdkThread*> idle;
};

SdkThreads& sdkThreads() {
    static SdkThreads* threads = new SdkThreads;
    return *threads;
}

}  // namespace

// Taking a thread out of the idle list makes it this caller's alone. The list's lock is not held
// during delivery, so a logger that emits another line from here gets a different thread. Three
// lines at once on an empty list create three threads, and the next single line reuses one of
// them.
void emitLogOnSdkThread(int level, const char* text) {
    SdkThreads& threads = sdkThreads();
    SdkThread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(threads.mutex);
        if (!threads.idle.empty()) {
            thread = threads.idle.back();
            threads.idle.pop_back();
        }
    }
    if (!thread)
        thread = new SdkThread;
    thread->deliver(level, text);
    std::lock_guard<std::mutex> lock(threads.mutex);
    threads.idle.push_back(thread);
}

LDStatusCallback installedStatusCallback() {
    return state().statusCallback.load();
}

void emitStatus(int status) {
    if (LDStatusCallback callback = state().statusCallback.load())
        callback(status);
}

// Copies the matching listeners under the lock and calls them after it. A function registered on
// two live clients is called twice, and one removed in between is still called.
void emitFlagChange(const std::string& key, int status) {
    std::vector<LDFlagListener> listeners;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (LDClient* client : s.clients) {
            // Closed clients are skipped. at() relies on each client in the list still being
            // registered.
            if (s.registry.at(client).status != Entry::Status::Live)
                continue;
            auto found = client->listeners.find(key);
            if (found != client->listeners.end())
                listeners.insert(listeners.end(), found->second.begin(), found->second.end());
        }
    }
    // Outside the lock: a listener may read flags.
    for (LDFlagListener listener : listeners)
        listener(key.c_str(), status);
}

// The journal is cleared before the state lock is taken, so the two locks are never held together
// here. The installed logger and status callback, the serial numbers and the outstanding count
// stay as they are.
void reset() {
    clearJournal();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script = Script{};
    s.flags.clear();
    s.faults.clear();
}

}  // namespace ldstandin
