/*
 * Counts arrivals under one mutex; the last thread advances the round number, and that change
 * releases the others.
 */
#include "support/Barrier.h"

namespace qotest {

Barrier::Barrier(std::size_t count) : m_count(count) {}

void Barrier::arriveAndWait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::size_t round = m_round;
    if (++m_arrived == m_count) {
        m_arrived = 0;
        ++m_round;
        m_changed.notify_all();
        return;
    }
    // Comparing rounds, not the count, still frees a late waker once the next round has begun to
    // fill.
    m_changed.wait(lock, [&] { return m_round != round; });
}

}  // namespace qotest
