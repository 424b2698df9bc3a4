#pragma once

// The service's recent changes, as the console lists them: who changed the flags (the admin API or
// a saved edit of the data file), which flags, the version it made, and the saved edits that were
// refused with their reason. A small ring: a console wants the last few, not a history.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qo/ThreadSafety.h"

namespace flagservice {

using nlohmann::json;

struct Change {
    enum class Source { Admin, File, Refused };
    Source source = Source::Admin;
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now();
    std::vector<std::string> keys;  // the flags added, changed or removed
    std::uint64_t version = 0;      // the data version it made; Refused: the one kept
    std::string reason;  // Refused: why; File: the flags refused while the rest is served
};

// The keys whose definitions differ between two objects of flag definitions, in key order.
std::vector<std::string> changedKeys(const json& before, const json& after);

class ChangeLog {
public:
    static constexpr std::size_t kCapacity = 32;

    // Called after each record, outside the lock. Set before serving.
    void setListener(std::function<void()> listener) { listener_ = std::move(listener); }

    void record(Change change) QO_EXCLUDES(mutex_);
    // A number that grows with each record, so that a reader can tell whether it has seen all.
    std::uint64_t sequence() const QO_EXCLUDES(mutex_);
    // The changes still held, the newest first, as the console reads them.
    json describe() const QO_EXCLUDES(mutex_);

private:
    mutable qo::Mutex mutex_;
    std::deque<Change> changes_ QO_GUARDED_BY(mutex_);
    std::uint64_t sequence_ QO_GUARDED_BY(mutex_) = 0;
    std::function<void()> listener_;
};

}  // namespace flagservice
