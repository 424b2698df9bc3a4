#pragma once

// What the service reads from header values.

#include <string_view>

namespace flagservice {

// `text` without the spaces and tabs HTTP allows around a header value or a list element.
inline std::string_view trimOptionalWhitespace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace flagservice
