#include "Log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace flagservice {

void logLine(const std::string& text) {
    // One write per line: stderr is unbuffered, and a line written in pieces could interleave
    // with another thread's.
    std::string line = text + '\n';
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void logEvent(const std::string& text, WallClock::time_point when) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + length, sizeof stamp - length, ".%06lldZ ",
                  static_cast<long long>(micros % 1000000));
    logLine(stamp + text);
}

}  // namespace flagservice
