#pragma once

// Lets a group of threads go at once, round after round, so that a test can make them meet the
// library at the same moment.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qotest {

class Barrier {
public:
    explicit Barrier(std::size_t count);

    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    // Returns once all `count` threads have arrived in this round; the next round starts at once.
    void arriveAndWait();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::size_t m_count;
    std::size_t m_arrived = 0;
    std::size_t m_round = 0;
};

}  // namespace qotest
