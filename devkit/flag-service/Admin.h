#pragma once

// What the admin API reads: flag definitions to set, and the outages it stages on demand for the
// OFREP and stream endpoints.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flagdata/Evaluator.h"

namespace flagservice {

using nlohmann::json;

// The body of PUT /admin/flags/{key} as a flag definition. An object is a definition and must
// hold "value", "defaultVariant" or "rollout", unless it is disabled; any other JSON value is
// taken as a bare value, that is {"value": BODY}. Sets `error` and returns nothing when the body
// is refused.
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

}  // namespace flagservice
