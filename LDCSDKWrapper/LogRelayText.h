#pragma once

// How the relay copies a line into the texts it keeps: the remembered line, and each thread's
// composed line. Included by LogRelay.cpp alone.

#include <cstddef>
#include <cstring>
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

}  // namespace Qo::relay
