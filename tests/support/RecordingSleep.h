#pragma once

// Stands in for the relay's pauses while alive, so that no test waits on a real clock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qotest {

// Records every pause the library asks Qo::MonotonicSleep for and returns at once. While held,
// a pause blocks its thread instead, until release(): this lets a test act while another thread
// sits inside a pause.
class RecordingSleep {
public:
    RecordingSleep();
    // Releases every held pause and restores real sleeping.
    ~RecordingSleep();

    RecordingSleep(const RecordingSleep&) = delete;
    RecordingSleep& operator=(const RecordingSleep&) = delete;

    // The requested lengths in seconds, in the order the pauses began.
    std::vector<std::int64_t> pauses() const;
    void clear();

    // From now on every pause blocks until release().
    void hold();
    // Lets every held pause end, and later pauses return at once again.
    void release();
    // Blocks until `count` pauses have begun since construction or the last clear().
    void waitForPauses(std::size_t count) const;
    // The same, giving up after `timeout`: false when fewer had begun by then.
    bool waitForPauses(std::size_t count, std::chrono::milliseconds timeout) const;
    // Pauses that have begun and not yet ended.
    std::size_t pausing() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<std::int64_t> pauses;
        bool holding = false;
        std::size_t pausing = 0;
    };
    // Shared with the installed hook, so that a thread still inside a pause never outlives it.
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qotest
