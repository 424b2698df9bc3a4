#include "Compare.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace flagdata::detail {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Integers compare exactly; a double against an integer compares as doubles, as JSON itself has
// no more precision to offer for it.
double asDouble(const Number& n) {
    switch (n.kind) {
        case Number::Signed:
            return static_cast<double>(n.i);
        case Number::Unsigned:
            return static_cast<double>(n.u);
        case Number::Float:
            return n.d;
    }
    return n.d;
}

template <typename T>
int order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// A run of digits without a leading zero (unless it is "0"), as an unsigned 64-bit number.
bool parseUnsigned(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    for (char c : text)
        if (!isDigit(c))
            return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

bool isIdentifierChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty; numeric ones in a pre-release have no leading zero.
bool validIdentifiers(std::string_view text, bool numericWithoutLeadingZero) {
    if (text.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty())
            return false;
        bool numeric = true;
        for (char c : part) {
            if (!isIdentifierChar(c))
                return false;
            numeric = numeric && isDigit(c);
        }
        if (numericWithoutLeadingZero && numeric && part.size() > 1 && part[0] == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

bool allDigits(std::string_view text) {
    for (char c : text)
        if (!isDigit(c))
            return false;
    return true;
}

// One pre-release identifier against another: numbers numerically (without leading zeros the
// longer is the greater), below any alphanumeric one, which compare in ASCII order.
int compareIdentifier(std::string_view a, std::string_view b) {
    bool aNumeric = allDigits(a);
    bool bNumeric = allDigits(b);
    if (aNumeric && bNumeric) {
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (aNumeric != bNumeric)
        return aNumeric ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool numberOf(const nlohmann::json& value, Number& out) {
    if (value.is_number_unsigned()) {
        out.kind = Number::Unsigned;
        out.u = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        out.kind = Number::Signed;
        out.i = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        out.kind = Number::Float;
        out.d = value.get<double>();
    } else {
        return false;
    }
    return true;
}

bool parseNumber(std::string_view text, Number& out) {
    // JSON's grammar first: from_chars alone would also take "inf", "nan" and leading zeros.
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-')
        ++i;
    if (i >= n || !isDigit(text[i]))
        return false;
    if (text[i] == '0')
        ++i;
    else
        while (i < n && isDigit(text[i]))
            ++i;
    bool integral = true;
    if (i < n && text[i] == '.') {
        integral = false;
        if (++i >= n || !isDigit(text[i]))
            return false;
        while (i < n && isDigit(text[i]))
            ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        integral = false;
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (i >= n || !isDigit(text[i]))
            return false;
        while (i < n && isDigit(text[i]))
            ++i;
    }
    if (i != n)
        return false;
    const char* first = text.data();
    const char* last = text.data() + n;
    if (integral) {
        if (text[0] == '-') {
            auto [end, error] = std::from_chars(first, last, out.i);
            if (error == std::errc() && end == last) {
                out.kind = Number::Signed;
                return true;
            }
        } else {
            auto [end, error] = std::from_chars(first, last, out.u);
            if (error == std::errc() && end == last) {
                out.kind = Number::Unsigned;
                return true;
            }
        }
    }
    auto [end, error] = std::from_chars(first, last, out.d);
    if (error != std::errc() || end != last || !std::isfinite(out.d))
        return false;
    out.kind = Number::Float;
    return true;
}

int compare(const Number& a, const Number& b) {
    if (a.kind == Number::Float || b.kind == Number::Float)
        return order(asDouble(a), asDouble(b));
    if (a.kind == Number::Signed && b.kind == Number::Signed)
        return order(a.i, b.i);
    if (a.kind == Number::Unsigned && b.kind == Number::Unsigned)
        return order(a.u, b.u);
    // One signed, one unsigned: a negative one is the lesser, otherwise both fit unsigned.
    if (a.kind == Number::Signed)
        return a.i < 0 ? -1 : order(static_cast<std::uint64_t>(a.i), b.u);
    return b.i < 0 ? 1 : order(a.u, static_cast<std::uint64_t>(b.i));
}

bool parseVersion(std::string_view text, Version& out) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    std::size_t plus = text.find('+');
    std::string_view core = text.substr(0, plus);
    if (plus != std::string_view::npos && !validIdentifiers(text.substr(plus + 1), false))
        return false;
    std::size_t dash = core.find('-');
    std::string_view numbers = core.substr(0, dash);
    out.preBegin = 0;
    out.preLength = 0;
    if (dash != std::string_view::npos) {
        std::string_view pre = core.substr(dash + 1);
        if (!validIdentifiers(pre, true))
            return false;
        out.preBegin = static_cast<std::uint32_t>(dash + 1);
        out.preLength = static_cast<std::uint32_t>(pre.size());
    }
    std::size_t first = numbers.find('.');
    if (first == std::string_view::npos)
        return false;
    std::size_t second = numbers.find('.', first + 1);
    if (second == std::string_view::npos)
        return false;
    return parseUnsigned(numbers.substr(0, first), out.major) &&
           parseUnsigned(numbers.substr(first + 1, second - first - 1), out.minor) &&
           parseUnsigned(numbers.substr(second + 1), out.patch);
}

int compare(const Version& a, std::string_view aText, const Version& b, std::string_view bText) {
    if (int c = order(a.major, b.major))
        return c;
    if (int c = order(a.minor, b.minor))
        return c;
    if (int c = order(a.patch, b.patch))
        return c;
    // A pre-release comes before its release.
    if (a.preLength == 0 || b.preLength == 0)
        return order(a.preLength == 0, b.preLength == 0);
    std::string_view aPre = aText.substr(a.preBegin, a.preLength);
    std::string_view bPre = bText.substr(b.preBegin, b.preLength);
    for (;;) {
        std::size_t aDot = aPre.find('.');
        std::size_t bDot = bPre.find('.');
        if (int c = compareIdentifier(aPre.substr(0, aDot), bPre.substr(0, bDot)))
            return c;
        // Equal so far: the one with more identifiers is the greater.
        if (aDot == std::string_view::npos || bDot == std::string_view::npos)
            return order(aDot != std::string_view::npos, bDot != std::string_view::npos);
        aPre.remove_prefix(aDot + 1);
        bPre.remove_prefix(bDot + 1);
    }
}

}  // namespace flagdata::detail
