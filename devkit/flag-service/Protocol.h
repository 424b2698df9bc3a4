#pragma once

// What the flag service answers, apart from any socket: OFREP evaluation bodies, entity tags,
// the admin API's request bodies, and who may call what. Plain functions of their inputs, so that
// the HTTP layer only moves bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flagdata/Evaluator.h"

namespace flagservice {

using nlohmann::json;

// Request bodies larger than this are refused with 413 before they are read.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// ---- OFREP evaluation ---------------------------------------------------------------------------

// A request body that does not describe a user: an OFREP error code and a readable reason.
struct ContextError {
    std::string code;  // "PARSE_ERROR" or "INVALID_CONTEXT"
    std::string details;
};

// Reads {"context": {"targetingKey": KEY, "email": ..., "country": ..., "anonymous": ..., ...}}.
// Every other member of the context is a custom attribute under its own name. Returns the error
// when the body is not JSON, is nested too deeply, or its context is missing or malformed.
std::optional<ContextError> readUser(std::string_view body, flagdata::User& user);

// The reason as OFREP names it. Its list has no "DEFAULT", so a flag whose targets and rules all
// missed is reported as UNKNOWN rather than as STATIC, which would claim it has none.
const char* reasonCode(flagdata::Reason reason);

// One flag for the user: 200 with the evaluation, or 404 FLAG_NOT_FOUND.
struct Evaluated {
    int status = 200;
    json body;
};
Evaluated evaluateOne(const json& flags, const std::string& key, const flagdata::User& user);

// Every flag for the user, in key order, with `eventStreams` naming `streamUrl`.
json evaluateAll(const json& flags, const flagdata::User& user, const std::string& streamUrl);

// The 400 body of a request whose context was refused; `key` is set for the single-flag endpoint.
json contextErrorBody(const ContextError& error, const std::optional<std::string>& key);

// A strong entity tag for a response body: the same body always gives the same tag, and any
// other body another one. Quoted, as it goes on the wire.
std::string entityTag(std::string_view body);

// Whether an If-None-Match header value names `tag` (a list, weak tags and "*" included).
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag);

// ---- the change stream --------------------------------------------------------------------------

// One server-sent event telling clients to evaluate again, identified by the data version.
std::string refetchEvent(std::uint64_t version, std::int64_t modifiedUnixSeconds);
// A comment line that keeps an idle stream (and any proxy on its way) from timing out.
std::string heartbeatComment();

// ---- the admin API ------------------------------------------------------------------------------

// The body of PUT /admin/flags/{key} as a flag definition. An object is a definition and must
// hold "value"; any other JSON value is taken as a bare value, that is {"value": BODY}. Sets
// `error` and returns nothing when the body is refused.
std::optional<json> flagDefinition(std::string_view body, std::string& error);

// Faults on demand for the OFREP and SSE endpoints.
struct Outage {
    enum class Mode { None, Status, Drop, Hang };
    Mode mode = Mode::None;
    int status = 0;                 // Status: the status every request gets
    std::optional<int> retryAfter;  // Status: seconds for a Retry-After header
};
// {"mode":"none"|"drop"|"hang"} or {"status":N[, "retryAfter":S]}.
std::optional<Outage> readOutage(std::string_view body, std::string& error);
json describe(const Outage& outage);

// ---- who may call -------------------------------------------------------------------------------

// Whether a peer address (as text, IPv4, IPv6 or IPv4-mapped IPv6) is on the loopback network.
bool isLoopback(const std::string& address);

// The client keys that are accepted as bearer tokens. Holds only their digests, and compares in
// constant time, so that neither memory dumps nor response timing give a key away.
class ClientKeys {
public:
    explicit ClientKeys(const std::vector<std::string>& keys);
    // True when no keys were configured: every request is accepted, with any key or none.
    bool acceptsAll() const { return digests_.empty(); }
    // Whether an Authorization header value carries one of the keys as "Bearer KEY".
    bool accepts(std::string_view authorization) const;

private:
    using Digest = std::array<unsigned char, 32>;
    static Digest digest(std::string_view text);
    std::vector<Digest> digests_;
};

// ---- paths --------------------------------------------------------------------------------------

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

// A request target as it may appear in a log line: the path only (a query may carry anything),
// with bytes outside printable ASCII escaped so that no request can forge or split log lines.
std::string loggablePath(std::string_view target);

}  // namespace flagservice
