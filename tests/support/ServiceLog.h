#pragma once

// Reading qo-flag-service's request log: each of its lines starts with the time it happened, in
// UTC to the microsecond ("2026-12-25T13:36:01.123456Z "), a request's the time it arrived.

#include <string>

namespace qotest {

// The microseconds since the epoch of a log line's leading time; -1 when it has none.
long long loggedMicros(const std::string& line);

// The wall clock now, in the same unit: the clock the service's times are read from.
long long wallMicros();

}  // namespace qotest
