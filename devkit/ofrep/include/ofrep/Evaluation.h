#pragma once

// The OFREP documents a flag service exchanges with its clients, from the service's side: the
// evaluation context it reads into a user, the single and bulk answers it gives, and the bodies of
// the requests it refuses. The client's side of the same documents is in Ofrep.h.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flagdata/Evaluator.h"

namespace ofrep {

using nlohmann::json;

// A request body that does not describe a user: an OFREP error code and a readable reason.
struct ContextError {
    std::string code;  // "PARSE_ERROR" or "INVALID_CONTEXT"
    std::string details;
};

// Reads {"context": {"targetingKey": KEY, "email": ..., "country": ..., "anonymous": ..., ...}}.
// Every other member of the context is a custom attribute under its own name. Returns the error
// when the body is not JSON, is nested too deeply, or its context is missing or malformed; `user`
// is left as it was then.
std::optional<ContextError> readUser(std::string_view body, flagdata::User& user);

// The reason as OFREP names it. Its list has no "DEFAULT", so a flag whose targets and rules all
// missed is reported as UNKNOWN rather than as STATIC, which would claim it has none.
const char* reasonCode(flagdata::Reason reason);

// One flag for the user: 200 with the evaluation, or 404 FLAG_NOT_FOUND.
struct Evaluated {
    int status = 200;
    json body;
};
// A disabled flag, and a null value, are answered without a value, so that the client uses its
// own default; a list goes as it is, which every OFREP client we know reads as an object-typed
// value (and a read of another type as a type mismatch); a variant and the flag's metadata go with
// the answer when it has them.
Evaluated evaluateOne(const flagdata::FlagSet& flags, const std::string& key,
                      const flagdata::User& user);
Evaluated evaluateOne(const json& flags, const std::string& key, const flagdata::User& user);

// Every flag for the user, in key order, with `eventStreams` naming the stream by
// `streamRequestUri`, a path and query on the origin the client reached the service at: a client
// behind a forwarded port or a proxy opens it through the same way, where an absolute URL would
// name the address the service is bound to.
json evaluateAll(const flagdata::FlagSet& flags, const flagdata::User& user,
                 const std::string& streamRequestUri);
json evaluateAll(const json& flags, const flagdata::User& user,
                 const std::string& streamRequestUri);

// The 400 body of a request whose context was refused; `key` is set for the single-flag endpoint.
json contextErrorBody(const ContextError& error, const std::optional<std::string>& key);

}  // namespace ofrep
