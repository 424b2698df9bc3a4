#pragma once

// A request's target as the service reads it: its path and query, the flag keys in its path, and
// the form it takes in a log line.

#include <cstddef>
#include <cstdint>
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

// The number `text` writes with decimal digits alone (no sign, no blank) and at most `maxDigits`
// of them, at most 19 so that any such number fits; nothing for anything else, the empty text
// included. For the numbers a query or a header carries: versions, a token's expiry.
std::optional<std::uint64_t> decimalNumber(std::string_view text, std::size_t maxDigits);

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

// A request target as it may appear in a log line: the path only (a query may carry anything),
// with bytes outside printable ASCII escaped so that no request can forge or split log lines.
std::string loggablePath(std::string_view target);

}  // namespace flagservice
