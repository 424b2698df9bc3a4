#pragma once

// JSON values as the SDK reads them.

#include <string>

#include <nlohmann/json.hpp>

namespace ldstandin::detail {

using nlohmann::json;

// Parses JSON text; discarded when it is not JSON or is nested deeper than the parser can safely
// recurse.
json parseJson(const std::string& text);

// Compact text, with any invalid UTF-8 replaced: how the SDK serializes and prints a value.
std::string dump(const json& value);

}  // namespace ldstandin::detail
