/*
 * Keeps the latest changes in a bounded deque and turns them into JSON. changedKeys() works out
 * which flags an edit touched, record() stores the change and wakes the listener, and describe()
 * lists what is held. The mutex covers the deque and the sequence number together.
 */
#include "ChangeLog.h"

#include <utility>

namespace flagservice {

namespace {

const char* sourceName(Change::Source source) {
    switch (source) {
        case Change::Source::Admin:
            return "admin";
        case Change::Source::File:
            return "file";
        case Change::Source::Refused:
            return "refused";
    }
    return "admin";
}

}  // namespace

std::vector<std::string> changedKeys(const json& before, const json& after) {
    // Both are objects, whose members iterate in key order: one merge finds every difference.
    std::vector<std::string> keys;
    auto left = before.begin();
    auto right = after.begin();
    // For {a:1, b:2} against {b:3, c:4}, a is only on the left, b differs and c is only on the
    // right, giving a, b, c.
    while (left != before.end() || right != after.end()) {
        if (right == after.end() || (left != before.end() && left.key() < right.key())) {
            keys.push_back(left.key());
            ++left;
        } else if (left == before.end() || right.key() < left.key()) {
            keys.push_back(right.key());
            ++right;
        } else {
            if (*left != *right)
                keys.push_back(left.key());
            ++left;
            ++right;
        }
    }
    return keys;
}

void ChangeLog::record(Change change) {
    {
        qo::MutexLock lock(mutex_);
        changes_.push_front(std::move(change));
        if (changes_.size() > kCapacity)
            changes_.pop_back();
        // Not bounded by the capacity: after the 33rd record 32 changes are held, yet the sequence
        // is 33.
        ++sequence_;
    }
    // The lock is released by now, so a listener may call sequence() or describe() without
    // deadlocking.
    if (listener_)
        listener_();
}

std::uint64_t ChangeLog::sequence() const {
    qo::MutexLock lock(mutex_);
    return sequence_;
}

json ChangeLog::describe() const {
    qo::MutexLock lock(mutex_);
    json out = json::array();
    for (const Change& change : changes_) {
        json entry = {
            {"source", sourceName(change.source)},
            {"time",
             std::chrono::duration_cast<std::chrono::milliseconds>(change.when.time_since_epoch())
                 .count()},
            {"keys", change.keys},
            {"version", change.version},
        };
        if (!change.reason.empty())
            entry["reason"] = change.reason;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace flagservice
