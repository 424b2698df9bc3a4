#pragma once

// How the relay copies a line into the texts it keeps: the remembered line, and each thread's
// composed line. Included by LogRelay.cpp alone.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace Qo::relay {

// What the relay puts before every SDK line it writes.
inline constexpr std::string_view kLinePrefix = "LaunchDarkly: ";

// A text that once needed more than this gives the memory back rather than keep it for the life of
// the process (or of the thread).
inline constexpr std::size_t kKeptCapacity = 64 * 1024;

// The case of copyInto below that allocates: `text` must grow, or would keep more than the kept
// size beyond what it holds.
inline void copyIntoAnew(std::string& text, std::size_t offset, std::string_view line) {
    const std::size_t size = offset + line.size();
    if (size <= kKeptCapacity && size > text.capacity()) {
        // Grows as strings do, which stays within the kept size of slack.
        text.resize(size);
        std::memcpy(text.data() + offset, line.data(), line.size());
        return;
    }
    std::string fresh;
    fresh.reserve(size);
    fresh.append(text, 0, offset).append(line);
    text.swap(fresh);
}

// Makes `text` hold its first `offset` bytes followed by `line`, in the memory it has: a plain copy
// where assign would also deal with a source inside the string, which a line from the SDK never
// is. A text that must grow past the kept size, or would keep more than that beyond what it
// holds, is made anew at the size it needs. On failure `text` is left as it was.
inline void copyInto(std::string& text, std::size_t offset, std::string_view line) {
    const std::size_t size = offset + line.size();
    if (size > text.capacity() || text.capacity() - size > kKeptCapacity) {
        copyIntoAnew(text, offset, line);
        return;
    }
    text.resize(size);
    std::memcpy(text.data() + offset, line.data(), line.size());
}

// The remembered line, in a plain buffer: a string would set its size through an out-of-line
// resize on every new line. Its memory follows the rules of copyInto above.
class KeptLine {
public:
    std::string_view text() const {
        return std::string_view(m_size != 0 ? m_data.get() : "", m_size);
    }

    // Makes it hold `line`. On failure it is left as it was.
    void assign(std::string_view line) {
        if (line.size() > m_capacity || m_capacity - line.size() > kKeptCapacity) {
            reserveAnew(line.size());
        }
        if (!line.empty()) {
            std::memcpy(m_data.get(), line.data(), line.size());
        }
        m_size = line.size();
    }

private:
    // Grows as strings do within the kept size, which leaves less slack than the line's size; a
    // line past it, or one that would leave more than the kept size unused, gets its size alone.
    void reserveAnew(std::size_t size) {
        std::size_t capacity = size;
        if (size <= kKeptCapacity && size > m_capacity && 2 * m_capacity > size) {
            capacity = 2 * m_capacity;
        }
        m_data.reset(new char[capacity]);
        m_capacity = capacity;
        m_size = 0;
    }

    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

}  // namespace Qo::relay
