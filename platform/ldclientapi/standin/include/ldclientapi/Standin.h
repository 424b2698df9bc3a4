#pragma once

// Control surface of the stand-in flag SDK, for tests and the host program. Everything here is
// thread-safe. The journal and views are plain values that print readably in a failed assertion.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ldclientapi/ldapi.h"

namespace ldstandin {

// ---- journal ------------------------------------------------------------------------------------

// One SDK call as the wrapper made it. Arguments are printed forms: texts quoted JSON-style
// ("hubId"), booleans true/false, numbers in decimal, handles by kind and serial number
// (config#1, client#1, user#2, json#5, or null), function pointers as fn or null. The client key
// given to LDConfigNew is journaled as <secret>: see configClientKey. Texts the SDK returned are
// printed as results by their contents, and as the argument of LDFree as text#N; a pointer the SDK
// never handed out prints as unknown. Serial numbers count per kind from 1 in each process.
struct LD_EXPORT Call {
    std::string name;
    std::vector<std::string> args;
    std::string result;  // printed like an argument; empty for calls without a result

    bool operator==(const Call& other) const;  // name and args; the result is not compared
};
LD_EXPORT std::ostream& operator<<(std::ostream& out, const Call& call);  // LDUserNew("k") -> user#1
LD_EXPORT std::string toString(const Call& call);

LD_EXPORT std::vector<Call> journal();
LD_EXPORT std::vector<std::string> journalNames();
LD_EXPORT void clearJournal();
// Off: calls are not journaled (for benchmarks and long stress runs).
LD_EXPORT void setJournaling(bool on);

// The plain client key a configuration was made with.
LD_EXPORT std::string configClientKey(const LDConfig* config);

// ---- ownership ----------------------------------------------------------------------------------

// Texts and JSON values handed to the caller that it has neither freed nor given back to the SDK.
LD_EXPORT std::size_t outstandingAllocations();
// Misuses seen: LDFree of a pointer the SDK did not hand out (or freed twice), use of a handle
// after LDClientClose, a handle of the wrong kind. The SDK reports them here instead of crashing.
LD_EXPORT std::vector<std::string> faults();

// ---- scripted answers ---------------------------------------------------------------------------

enum class NullResult {
    StringVariation,  // LDStringVariationAlloc returns null
    JSONVariation,    // LDJSONVariation returns null
    JSONSerialize,    // LDJSONSerialize returns null
    JSONDeserialize,  // LDJSONDeserialize returns null even for valid JSON
};

struct LD_EXPORT Script {
    bool clientInitReturnsNull = false;
    bool certificateAuthorityRefused = false;
    bool listenerRefused = false;
    bool initialized = true;   // what a scripted client reports as its initialization
    std::vector<NullResult> nullResults;
};
LD_EXPORT void setScript(const Script& script);
LD_EXPORT Script script();

// A flag's value for every user of a scripted client. A read of another type, or of a key with no
// value, answers the caller's default. An int read takes integers that fit an int; a double read
// takes any number; a JSON read takes any value.
LD_EXPORT void setFlag(const std::string& key, const nlohmann::json& value);
LD_EXPORT void clearFlags();

// ---- inspecting SDK objects ---------------------------------------------------------------------

struct LD_EXPORT ConfigView {
    bool verifyPeer = true;
    bool offline = false;
    bool streaming = true;
    int pollingIntervalMillis = 0;  // 0: the SDK's default
    std::string proxy;
    std::string certificateAuthority;
    std::vector<std::string> privateAttributes;
};
LD_EXPORT std::ostream& operator<<(std::ostream& out, const ConfigView& view);
LD_EXPORT std::optional<ConfigView> configView(const LDConfig* config);

struct LD_EXPORT UserView {
    std::string key;
    bool anonymous = false;
    std::string email;
    std::string country;
    std::vector<std::string> privateAttributes;
    nlohmann::json custom;  // null when never set
};
LD_EXPORT std::ostream& operator<<(std::ostream& out, const UserView& view);
LD_EXPORT std::optional<UserView> userView(const LDUser* user);
// The user a client currently evaluates for.
LD_EXPORT std::optional<UserView> clientUser(const LDClient* client);

// The client LDClientInit returned last (null before the first call, or when it returned null), and
// the configuration it was given. For benchmarks that call the SDK directly beside the wrapper.
LD_EXPORT LDClient* lastClient();
LD_EXPORT LDConfig* lastConfig();

// ---- driving the callbacks ----------------------------------------------------------------------

// The logger installed with LDConfigureGlobalLogger and its threshold.
LD_EXPORT LDLogCallback installedLogger();
LD_EXPORT int installedLogLevel();
// Calls the installed logger with this line, on the calling thread, whatever the threshold.
LD_EXPORT void emitLog(int level, const char* text);
// The same on a thread of the SDK's own, waited for before returning.
LD_EXPORT void emitLogOnSdkThread(int level, const char* text);

LD_EXPORT LDStatusCallback installedStatusCallback();
LD_EXPORT void emitStatus(int status);

// Calls every listener registered for `key` on any live client, on the calling thread.
LD_EXPORT void emitFlagChange(const std::string& key, int status);

// Forgets the journal, script, flags and faults. Live objects stay live.
LD_EXPORT void reset();

}  // namespace ldstandin
