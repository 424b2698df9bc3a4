#pragma once

// The comparisons behind the rule operators: numbers (JSON numbers, or text that is one) and
// semantic versions. Parsing never allocates, so that a rule can run it on every check.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace flagdata::detail {

// A JSON number as it was written: integers stay exact (a 64-bit id compares exactly with its
// neighbour); only a fraction or an exponent makes a double.
struct Number {
    enum Kind : std::uint8_t { Signed, Unsigned, Float };
    Kind kind = Signed;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
};

// Whether `value` is a JSON number, and which.
bool numberOf(const nlohmann::json& value, Number& out);
// Text that is a whole JSON number ("42", "-1.5", "2e3"; not " 42", "+1", "0x10" or "") and fits
// a double.
bool parseNumber(std::string_view text, Number& out);
// Negative, zero or positive as a is less than, equal to or greater than b.
int compare(const Number& a, const Number& b);

// A semantic version: its three numbers and where its pre-release identifiers lie in its text.
// Build metadata is parsed and dropped: it takes no part in precedence.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::uint32_t preBegin = 0;
    std::uint32_t preLength = 0;  // 0: a release
};

// Text that is a semantic version in the 2.0.0 grammar: no "v", no missing parts, no leading
// zeros; each of the three numbers at most 2^64 - 1.
bool parseVersion(std::string_view text, Version& out);
// Precedence of a (parsed from aText) against b (parsed from bText).
int compare(const Version& a, std::string_view aText, const Version& b, std::string_view bText);

}  // namespace flagdata::detail
