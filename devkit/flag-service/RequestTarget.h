#pragma once

// A request's target as the service reads it: its path and query, the flag keys in its path, and
// the form it takes in a log line.

#include <optional>
#include <string>
#include <string_view>

namespace flagservice {

struct RequestTarget {
    std::string_view path;
    std::string_view query;  // after the first '?', empty without one
};
RequestTarget splitTarget(std::string_view target);

// The value of the first `name=value` pair of `query` (not decoded); nothing without one.
std::optional<std::string_view> queryParameter(std::string_view query, std::string_view name);

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

// A request target as it may appear in a log line: the path only (a query may carry anything),
// with bytes outside printable ASCII escaped so that no request can forge or split log lines.
std::string loggablePath(std::string_view target);

}  // namespace flagservice
