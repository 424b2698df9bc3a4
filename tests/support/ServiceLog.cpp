/*
 * Turns the leading time of a log line, and the current wall clock, into microseconds since the
 * epoch so that they can be compared.
 */
#include "support/ServiceLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qotest {

long long loggedMicros(const std::string& line) {
    std::tm utc{};
    int micros = 0, read = 0;
    // The prefix is 28 characters with its space. read stays 0 when the Z is missing, even though
    // seven numbers matched.
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ %n", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &micros, &read) != 7 ||
        read != 28)
        return -1;
    // tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<long long>(timegm(&utc)) * 1000000 + micros;
}

long long wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qotest
