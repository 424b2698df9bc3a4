#pragma once

// Control surface of the stand-in flag SDK, for tests and the host program. Everything here is
// thread-safe. The journal and views are plain values that print readably in a failed assertion.

#include <chrono>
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
LD_EXPORT std::ostream& operator<<(std::ostream& out,
                                   const Call& call);  // LDUserNew("k") -> user#1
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
// Objects the SDK keeps track of: the live ones, and the most recently released (freed, taken
// over, closed) that it still recognises so as to report their misuse. Released objects beyond
// that bound are destroyed and forgotten, so the count stays flat over any number of start and
// close cycles. A closed client whose SDK thread could not be stopped is kept for good. A
// configuration whose LDClientInit made no client stays usable until LDClientInit is called with
// another one; it is released then.
LD_EXPORT std::size_t trackedObjectCount();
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
    bool initialized = true;  // what a scripted client reports as its initialization
    std::vector<NullResult> nullResults;
};
LD_EXPORT void setScript(const Script& script);
LD_EXPORT Script script();

// A flag's value for every user of a scripted client. A read of another type, or of a key with no
// value, answers the caller's default. An int read takes integers that fit an int; a double read
// takes any number; a JSON read takes any value.
//
// No JSON value the SDK holds nests arrays and objects more than 1024 levels deep, so that
// nothing that copies, prints or serializes one can run off the stack. That is twice the depth
// its parser takes in a document (512, as the host's reader), so a flag can still be deeper than
// the host takes. setFlag refuses a deeper value: it returns false, and the flag keeps what it
// had. LDArrayPush likewise refuses (returns 0, and the item stays the caller's) an item that
// would make its array deeper.
LD_EXPORT bool setFlag(const std::string& key, const nlohmann::json& value);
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

// Waits up to `timeout` until `client` holds the values of the user it was identified with last:
// at once in-process, where LDClientIdentify evaluates from the data it has; over the network once
// the new user's evaluation arrived. False when the time ran out, or the client is offline, gave
// up, is closing or is no live client.
LD_EXPORT bool waitForCurrentUserValues(LDClient* client, std::chrono::milliseconds timeout);

// The client LDClientInit returned last (null before the first call, or when it returned null), and
// the configuration it was given. For benchmarks that call the SDK directly beside the wrapper.
// Either becomes null once it was released and then forgotten (see trackedObjectCount).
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

// ---- the flag service ---------------------------------------------------------------------------

// Without a data file the SDK answers what the script and setFlag say. With one, every client
// started afterwards is a client of an in-process flag service that serves that file: LDClientInit
// starts the client's own SDK thread, which (unless the configuration is offline) connects,
// streaming or polling as configured, loads the data, marks the client initialized and calls the
// status callback with 1; LDClientInit waits for that up to the time it is given. Variations then
// answer from the data for the current user; while streaming, an edit of the file reaches the
// client within a data check (see setDataCheckInterval), and listeners of each flag whose value
// changed are called on the SDK thread (status 0 changed, 1 deleted). LDClientIdentify
// re-evaluates at once from the data loaded. Offline, a client answers defaults or the values it
// already had, and LDClientAwaitInitialized answers at once.
//
// The data file is the one set here; when none was ever set, the environment variable
// LDSTANDIN_FLAG_DATA names it. An empty path means scripted answers. Format: examples/README.md.
LD_EXPORT void setDataFile(const std::string& path);
LD_EXPORT std::string dataFile();

// What a client meets while the service is unreachable. Its log lines are those below, the same
// bytes on every attempt (levels in brackets; LD_LOG_TRACE lines pass only a threshold of 6):
//   streaming attempt: "connecting to stream" [4], then
//     Unreachable:  "curl error 7: Couldn't connect to server" [6]
//     ServiceError: "curl response code 503 for stream" [5],
//                   "streaming failed with recoverable error, backing off" [2]
//     Unauthorized: "curl response code 401 for stream" [5],
//                   "streaming failed with unrecoverable error, giving up" [2]
//   polling attempt: "polling for flags" [6], then
//     Unreachable:  "poll failed will retry again" [3]
//     ServiceError: "polling request returned error code 503" [2],
//                   "poll failed will retry again" [3]
//     Unauthorized: "polling request returned error code 401" [2],
//                   "poll failed with unrecoverable error, giving up" [2]
// After a failure the SDK thread waits its retry delay and tries again, reading the configuration
// anew (so a switch to polling takes effect at the next attempt). Unauthorized ends the attempts:
// the status callback gets 0 and the client stays uninitialized. Success logs "stream connected"
// or "poll succeeded" [4]; a streaming client that loses the service reconnects at once.
enum class Outage { Unreachable, ServiceError, Unauthorized };
LD_EXPORT void setServiceReachable(bool reachable);  // reachable by default
LD_EXPORT bool serviceReachable();
LD_EXPORT void setOutage(Outage kind);  // ServiceError by default

// The SDK thread's own wait after a failed attempt: `first`, doubling up to `longest` (500 ms and
// 4 s by default), each shortened by a random part of up to half, so that clients that lost the
// service together come back spread out; a switch between streaming and polling starts again from
// `first`. Tests make them short; the relay's pauses come on top.
LD_EXPORT void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);
// The wait the SDK thread would take after `failures` failed attempts in a row, jitter included:
// each call draws anew.
LD_EXPORT std::chrono::milliseconds retryDelaySample(unsigned failures);
// The longest LDClientInit waits for the start-up, whatever it is given (none by default). With
// 0, a test gets the client back at once, before it initialized, as after a long start-up.
LD_EXPORT void setClientInitWaitLimit(std::optional<std::chrono::milliseconds> limit);
// How often a streaming client looks at the data file for edits (100 ms by default).
LD_EXPORT void setDataCheckInterval(std::chrono::milliseconds interval);
// The SDK threads of clients that have not ended yet. Closing a client ends its thread before
// LDClientClose returns, so this is 0 once every client was closed, unless a close had to leave a
// thread behind that sat in a long pause of the host's log relay.
LD_EXPORT std::size_t runningClientThreads();
// Streaming and polling attempts of all clients so far, and a wait for their number to reach
// `count` (false when the timeout passed first).
LD_EXPORT std::size_t connectionAttempts();
LD_EXPORT bool waitForConnectionAttempts(std::size_t count, std::chrono::milliseconds timeout);

// ---- the network flag service -------------------------------------------------------------------

// With a service URL (http:// or https://, the base before /ofrep), every client started
// afterwards is an OFREP client of that service, whatever data file is set. Its SDK thread works as
// described above for the in-process service, over libcurl: streaming is a bulk evaluation
// (POST /ofrep/v1/evaluate/flags), then the event stream the answer names, with a re-fetch on each
// refetchEvaluation notification and after each reconnect; polling is a bulk evaluation every
// polling interval. Notifications that come within 4 ms of the last re-fetch are a burst: its
// re-fetches are spaced, 4 ms apart at first and doubling up to 64 ms while the burst lasts, so
// the last values arrive at most that long after the last change. Both send If-None-Match with
// the ETag of the values held for the same user. A 429's Retry-After (seconds or an HTTP date, an
// hour at the most) holds the next attempt back.
// LDClientIdentify keeps the values until the new user's are fetched; listeners then hear what
// differs. Offline ends the connection; closing cuts any transfer at once.
//
// The client key goes into the Authorization header (Bearer) and nowhere else; the event stream
// gets it only when it is on the service's own origin. Each connection reads the configuration
// anew: LDConfigSetVerifyPeer (peer and host name verification), LDConfigSetSSLCertificateAuthority
// (the only trusted CA file when set; otherwise the system's store plus the PEM file the
// environment variable LDSTANDIN_TRUST_FILE names) and LDConfigSetProxyURI (empty: no proxy,
// whatever the environment says; https through CONNECT). Redirects are not followed.
//
// Its log lines are those of the in-process service for the same events, with the real status
// ("curl response code 429 for stream", "polling request returned error code 500", ...), and for a
// failed transfer curl's own words: "curl error N: <curl's text>" and curl's detail in brackets.
// That line comes at LD_LOG_DEBUG the first time, and at LD_LOG_TRACE while the same error
// repeats, so that the host's log shows it once and the attempts' lines still repeat. An answer
// that is no bulk evaluation logs "failed to parse flag data from stream: the service's answer
// ..." (or "from poll"), and is a failed attempt; so is an answer over 8 MiB, or a stream line or
// event over 1 MiB. Lines name no key, no proxy credentials and no event stream URL.
//
// When none was ever set here, the environment variable LDSTANDIN_SERVICE_URL names it. Empty: the
// in-process service or the scripted answers, as above.
LD_EXPORT void setServiceUrl(const std::string& url);
LD_EXPORT std::string serviceUrl();
// A request whose answer comes slower than 100 bytes a second for this long is cut with curl
// error 28 (10 s by default; whole seconds, at least 1).
LD_EXPORT void setLowSpeedWindow(std::chrono::seconds window);
// An event stream silent this long (not even a heartbeat) is dropped and reconnected (300 s by
// default; at least 1). Once two heartbeats (comment lines) came, a silence of three times the
// longest interval between them, at least 1 s, is enough.
LD_EXPORT void setStreamSilenceLimit(std::chrono::seconds limit);

// Forgets the journal, script, flags and faults. Live objects stay live.
LD_EXPORT void reset();

}  // namespace ldstandin
