#pragma once

// Bytes as lower-case hexadecimal text, two digits a byte: how the service writes digests and
// MACs into entity tags and stream tokens.

#include <cstddef>
#include <string>

namespace flagservice {

inline std::string lowerHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace flagservice
