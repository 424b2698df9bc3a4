#pragma once

// The service's stderr: the request log and its notices.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace flagservice {

using WallClock = std::chrono::system_clock;

// One line on stderr; lines from different threads never interleave.
void logLine(const std::string& text);

// A line of the request log: `text` after the time it happened, in UTC to the microsecond
// ("2026-12-25T13:36:01.123456Z"). A request happened when the service had all of it: that is
// when a change it asks for is made, and what a client's log can be lined up with.
void logEvent(const std::string& text, WallClock::time_point when = WallClock::now());
// The same, with the text given in parts, which are written one after the other.
void logEvent(std::initializer_list<std::string_view> parts, WallClock::time_point when);

}  // namespace flagservice
