#pragma once

// The flags the service serves, and their version. Readers take a snapshot and evaluate outside
// the lock; every change makes a new version and tells the one listener (the change streams).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "flagdata/Evaluator.h"
#include "qo/ThreadSafety.h"

namespace flagservice {

using nlohmann::json;

class FlagStore {
public:
    struct Snapshot {
        std::shared_ptr<const json> flags;  // flag key to definition
        // The same flags checked and laid out for evaluation, made once per version.
        std::shared_ptr<const flagdata::FlagSet> compiled;
        std::uint64_t version = 0;
        std::int64_t modified = 0;  // Unix seconds of the last change (or of the start)
        // SHA-256 of the flags' JSON text: what tells this data from other data of the same
        // version, such as the data of an earlier run of the service.
        std::shared_ptr<const std::string> digest;
    };

    explicit FlagStore(json flags);

    Snapshot snapshot() const QO_EXCLUDES(mutex_);
    // Without the lock: every request reads it, on every thread.
    std::uint64_t version() const { return latest_.load(std::memory_order_acquire); }

    // Called after each change, outside the lock, with the new version. Set before serving.
    void setListener(std::function<void(std::uint64_t)> listener);

    // Each returns the version after the call. A call that leaves the flags as they were makes
    // no new version, so that rewriting a file unchanged sends clients nothing.
    std::uint64_t replaceAll(json flags) QO_EXCLUDES(writer_, mutex_);
    std::uint64_t put(const std::string& key, json definition) QO_EXCLUDES(writer_, mutex_);
    // False when there is no such flag.
    bool erase(const std::string& key, std::uint64_t& version) QO_EXCLUDES(writer_, mutex_);

private:
    // Installs `next` as a new version unless it equals the current flags; tells the listener.
    std::uint64_t install(std::shared_ptr<const json> next) QO_REQUIRES(writer_)
        QO_EXCLUDES(mutex_);

    // Writers copy the flags, change the copy and install it; one at a time, so that no change
    // is lost between the copy and the install. Readers only ever wait for mutex_.
    qo::Mutex writer_;
    mutable qo::Mutex mutex_;
    std::shared_ptr<const json> flags_ QO_GUARDED_BY(mutex_);
    std::shared_ptr<const flagdata::FlagSet> compiled_ QO_GUARDED_BY(mutex_);
    std::uint64_t version_ QO_GUARDED_BY(mutex_) = 1;
    std::int64_t modified_ QO_GUARDED_BY(mutex_) = 0;
    std::shared_ptr<const std::string> digest_ QO_GUARDED_BY(mutex_);
    // version_, stored after everything else of a new version is in place.
    std::atomic<std::uint64_t> latest_{1};
    std::function<void(std::uint64_t)> listener_;
};

}  // namespace flagservice
