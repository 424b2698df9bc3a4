#pragma once

// JSON values as the SDK reads them.

#include <string>

#include <nlohmann/json.hpp>

#include "flagdata/Evaluator.h"

namespace ldstandin::detail {

using nlohmann::json;

// How deeply arrays and objects may nest in any value the SDK holds. Copying, printing and
// serializing a value recurse once per level; at this depth they take little of a thread's stack,
// even in a sanitized build. Twice what the parser takes in a document, so that a test can still
// hand the wrapper a value deeper than the host's own reader takes.
constexpr int kMaxHeldDepth = 2 * flagdata::kMaxDepth;

// Parses JSON text; discarded when it is not JSON or is nested deeper than flagdata::kMaxDepth.
json parseJson(const std::string& text);

// Whether arrays and objects nest in `value` more than `levels` deep (a scalar has no levels).
// Measured without recursion, so that any depth can be.
bool nestedDeeperThan(const json& value, int levels);

// Compact text, with any invalid UTF-8 replaced: how the SDK serializes and prints a value.
std::string dump(const json& value);

}  // namespace ldstandin::detail
