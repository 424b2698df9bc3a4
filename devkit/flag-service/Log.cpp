#include "Log.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace flagservice {

namespace {

// Writes `line` (its newline included) to stderr in one write where it can. A write of at most
// PIPE_BUF bytes reaches a pipe whole, and a regular file's writes do not overlap, so such lines
// need no lock and threads never wait for each other's write; a longer line could be split on a
// pipe, and is written while no other line is.
void writeLine(std::string_view line) {
    static std::shared_mutex writing;
    auto write = [&] {
        while (!line.empty()) {
            ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;  // nowhere to log to: the request is served all the same
            line.remove_prefix(static_cast<std::size_t>(written));
        }
    };
    if (line.size() <= PIPE_BUF) {
        std::shared_lock<std::shared_mutex> lock(writing);
        write();
    } else {
        std::unique_lock<std::shared_mutex> lock(writing);
        write();
    }
}

// Each thread composes its lines in a buffer of its own, kept from line to line, and formats the
// date and time only when the second changes.
struct LineBuffer {
    std::string text;
    std::time_t second = -1;
    char stamp[24] = {};  // "2026-12-25T13:36:01"

    void startAt(WallClock::time_point when) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
        const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
        if (seconds != second) {
            std::tm utc{};
            gmtime_r(&seconds, &utc);
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
            second = seconds;
        }
        char fraction[10] = {'.', '0', '0', '0', '0', '0', '0', 'Z', ' ', '\0'};
        long long rest = micros % 1000000;
        for (int i = 6; i >= 1; --i, rest /= 10)
            fraction[i] = static_cast<char>('0' + rest % 10);
        text.assign(stamp);
        text.append(fraction, 9);
    }
};

LineBuffer& lineBuffer() {
    thread_local LineBuffer buffer;
    return buffer;
}

}  // namespace

void logLine(const std::string& text) {
    std::string& line = lineBuffer().text;
    line.assign(text);
    line += '\n';
    writeLine(line);
}

void logEvent(const std::string& text, WallClock::time_point when) {
    logEvent(std::initializer_list<std::string_view>{text}, when);
}

void logEvent(std::initializer_list<std::string_view> parts, WallClock::time_point when) {
    LineBuffer& buffer = lineBuffer();
    buffer.startAt(when);
    for (std::string_view part : parts)
        buffer.text.append(part);
    buffer.text += '\n';
    writeLine(buffer.text);
}

}  // namespace flagservice
