/*
 * Takes request targets and query strings apart and prepares paths for the log. splitTarget
 * separates path and query; queryParameter finds a raw value in such a query, which decimalNumber
 * or percentDecode can then turn into a number or plain text. The views returned point into the
 * caller's text, which must outlive them.
 */
#include "RequestTarget.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace flagservice {

RequestTarget splitTarget(std::string_view target) {
    std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return {target, {}};
    return {target.substr(0, question), target.substr(question + 1)};
}

std::optional<std::uint64_t> decimalNumber(std::string_view text, std::size_t maxDigits) {
    // Nineteen nines still fit in 64 bits, so within this limit no number can overflow.
    if (text.empty() || text.size() > maxDigits || maxDigits > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    // For an unsigned type from_chars takes digits alone: no sign, no blank, no prefix.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The first match wins and is returned undecoded. In "ab=1&a=2" the name a gives 2, as the equals
// sign must follow the name directly; "a=" gives an empty value, a bare "a" nothing.
std::optional<std::string_view> queryParameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // One malformed escape discards the whole result.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

std::string loggablePath(std::string_view target) {
    std::string_view path = splitTarget(target).path;
    std::string out;
    // Room for the percent sign, two digits and the terminator.
    char hex[4];
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace flagservice
