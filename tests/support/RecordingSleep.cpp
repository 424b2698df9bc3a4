/*
 * Replaces the library's sleeping with a hook that records each requested length and returns at
 * once, or blocks while held. The hook and the test's methods meet in one Shared state, guarded by
 * its mutex, and its condition variable signals both new pauses and a release.
 */
#include "support/RecordingSleep.h"

#include <QoMonotonicSleep10/MonotonicSleep.h>

namespace qotest {

RecordingSleep::RecordingSleep() : m_shared(std::make_shared<Shared>()) {
    // Captures the shared state rather than this, so a thread still in the hook can finish after
    // the object is gone.
    Qo::MonotonicSleep::setHook([shared = m_shared](std::int64_t seconds) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->pauses.push_back(seconds);
        ++shared->pausing;
        // Tells the waiters that the pause has begun, before it may block; the wait below gives up
        // the mutex, so other threads can record theirs meanwhile.
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return !shared->holding; });
        --shared->pausing;
        shared->changed.notify_all();
    });
}

RecordingSleep::~RecordingSleep() {
    // Removed before the release, so that threads let go here do not enter the hook again.
    Qo::MonotonicSleep::setHook({});
    release();
}

std::vector<std::int64_t> RecordingSleep::pauses() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->pauses;
}

// Leaves holding and pausing alone, so a held pause stays held though its record is gone.
void RecordingSleep::clear() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->pauses.clear();
}

void RecordingSleep::hold() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->holding = true;
}

// Returns without waiting for the threads to leave, so pausing() may stay above zero for a moment.
void RecordingSleep::release() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->holding = false;
    m_shared->changed.notify_all();
}

void RecordingSleep::waitForPauses(std::size_t count) const {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->changed.wait(lock, [&] { return m_shared->pauses.size() >= count; });
}

bool RecordingSleep::waitForPauses(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, timeout,
                                      [&] { return m_shared->pauses.size() >= count; });
}

std::size_t RecordingSleep::pausing() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->pausing;
}

}  // namespace qotest
