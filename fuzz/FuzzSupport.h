#pragma once

// What the fuzz targets share: a reader that turns the input bytes into choices, and a check that
// stops the run with a readable reason. A failed check aborts, so libFuzzer (or the replay main)
// records the input as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ldclientapi/Standin.h>

namespace qofuzz {

// Deep enough for any document or flag a host sends, shallow enough for every reader in the chain
// (host nodes, the SDK's parser) to take.
constexpr std::size_t kShallow = 32;

// Levels of nesting: 0 for a scalar, 1 for a flat array or object.
inline std::size_t depth(const nlohmann::json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value) {
            const std::size_t d = depth(item);
            deepest = d > deepest ? d : deepest;
        }
        return deepest + 1;
    }
    return 0;
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_pos >= m_size; }
    std::size_t remaining() const { return m_size - m_pos; }

    std::uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }
    bool flag() { return (byte() & 1) != 0; }
    std::int32_t int32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | byte();
        }
        return static_cast<std::int32_t>(value);
    }
    // Up to `limit` bytes, as many as the next byte says.
    std::string text(std::size_t limit) {
        std::size_t length = byte();
        if (length > limit) {
            length = limit;
        }
        return take(length);
    }
    std::string take(std::size_t length) {
        if (length > remaining()) {
            length = remaining();
        }
        std::string out(reinterpret_cast<const char*>(m_data + m_pos), length);
        m_pos += length;
        return out;
    }
    std::string rest() { return take(remaining()); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

[[noreturn]] inline void fail(const char* file, int line, const std::string& why) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, why.c_str());
    std::fflush(stderr);
    std::abort();
}

// Ownership faults the SDK saw, and SDK results the library kept: both are failures whatever the
// input was.
inline std::string ownershipProblems() {
    std::string out;
    for (const auto& fault : ldstandin::faults()) {
        out += "fault: " + fault + "\n";
    }
    const std::size_t outstanding = ldstandin::outstandingAllocations();
    if (outstanding != 0) {
        out += "outstanding SDK allocations: " + std::to_string(outstanding) + "\n";
    }
    return out;
}

}  // namespace qofuzz

#define QOFUZZ_CHECK(condition, why)                   \
    do {                                               \
        if (!(condition)) {                            \
            ::qofuzz::fail(__FILE__, __LINE__, (why)); \
        }                                              \
    } while (false)

#define QOFUZZ_CHECK_OWNERSHIP()                                    \
    do {                                                            \
        const std::string problems = ::qofuzz::ownershipProblems(); \
        QOFUZZ_CHECK(problems.empty(), problems);                   \
    } while (false)
