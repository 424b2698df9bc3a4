#pragma once

// Clang's thread-safety analysis for state guarded by a mutex: declare what guards what, and
// `-Wthread-safety` proves every access holds the lock. libstdc++'s std::mutex carries no such
// annotations, so guarded state uses qo::Mutex and its scoped locks below, which compile to the
// same code as std::mutex and std::lock_guard. Other compilers see plain types.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QO_THREAD_ANNOTATION(x)
#endif

#define QO_CAPABILITY(name) QO_THREAD_ANNOTATION(capability(name))
#define QO_SCOPED_CAPABILITY QO_THREAD_ANNOTATION(scoped_lockable)
#define QO_GUARDED_BY(m) QO_THREAD_ANNOTATION(guarded_by(m))
#define QO_PT_GUARDED_BY(m) QO_THREAD_ANNOTATION(pt_guarded_by(m))
#define QO_REQUIRES(...) QO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QO_EXCLUDES(...) QO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QO_ACQUIRE(...) QO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QO_RELEASE(...) QO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QO_TRY_ACQUIRE(...) QO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QO_RETURN_CAPABILITY(m) QO_THREAD_ANNOTATION(lock_returned(m))
#define QO_NO_THREAD_SAFETY_ANALYSIS QO_THREAD_ANNOTATION(no_thread_safety_analysis)
// The order of two locks that are held together: on a mutex's declaration, the mutexes that must
// be taken before it (QO_ACQUIRED_AFTER) or after it (QO_ACQUIRED_BEFORE). Clang checks the order
// with -Wthread-safety-beta, within each function, where the outer lock is taken or required.
#define QO_ACQUIRED_BEFORE(...) QO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QO_ACQUIRED_AFTER(...) QO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

namespace qo {

// A std::mutex that the analysis knows as a capability.
class QO_CAPABILITY("mutex") Mutex {
public:
    void lock() QO_ACQUIRE() { mutex_.lock(); }
    void unlock() QO_RELEASE() { mutex_.unlock(); }
    bool try_lock() QO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// A std::recursive_mutex that the analysis knows as a capability, for state whose owner calls out
// while holding it into code that may lock it again. The analysis sees one function at a time, so
// such a re-entry is outside what it checks; within a function, locking twice is still reported.
class QO_CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() QO_ACQUIRE() { mutex_.lock(); }
    void unlock() QO_RELEASE() { mutex_.unlock(); }
    bool try_lock() QO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a Mutex for its scope, like std::lock_guard.
class QO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) QO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() QO_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds a RecursiveMutex for its scope.
class QO_SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) QO_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~RecursiveMutexLock() QO_RELEASE() { mutex_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& mutex_;
};

// Holds a Mutex for its scope and lets a std::condition_variable wait on it, like
// std::unique_lock. Waiting releases the mutex and takes it back before it returns, so to the
// analysis the lock is held throughout.
class QO_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) QO_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~UniqueLock() QO_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void unlock() QO_RELEASE() { lock_.unlock(); }
    void lock() QO_ACQUIRE() { lock_.lock(); }

    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate ready) {
        cv.wait(lock_, ready);
    }
    template <class Duration, class Predicate>
    bool waitFor(std::condition_variable& cv, Duration timeout, Predicate ready) {
        return cv.wait_for(lock_, timeout, ready);
    }
    template <class TimePoint, class Predicate>
    bool waitUntil(std::condition_variable& cv, TimePoint deadline, Predicate ready) {
        return cv.wait_until(lock_, deadline, ready);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace qo
