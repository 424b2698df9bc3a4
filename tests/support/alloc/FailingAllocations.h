#pragma once

// Makes chosen allocations of the test program fail with std::bad_alloc, to show that the library
// lets no allocation failure unwind into its caller. Linking a suite that calls any of these
// replaces the program's global operator new and delete.

#include <cstddef>

namespace qotest::allocations {

// While armed, allocations of at least `minimumSize` bytes are counted from 1; those numbered
// `firstFailing` and after (up to `lastFailing`, 0 meaning no end) fail.
void arm(std::size_t minimumSize, int firstFailing, int lastFailing = 0);
// Counts allocations of at least `minimumSize` bytes, failing none.
void count(std::size_t minimumSize);
void disarm();
// How many allocations of at least the armed size were asked for since arm().
int counted();

// Arms for the life of the scope.
class Armed {
public:
    Armed(std::size_t minimumSize, int firstFailing, int lastFailing = 0) {
        arm(minimumSize, firstFailing, lastFailing);
    }
    ~Armed() { disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace qotest::allocations
