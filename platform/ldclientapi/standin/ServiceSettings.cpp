// The flag services' settings, and the control calls that make them.

#include "ServiceSettings.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>

#include "qo/NoDestructor.h"
#include "qo/ThreadSafety.h"

#include "State.h"

namespace ldstandin {
namespace detail {

namespace {

// A leaf lock: nothing else is locked while it is held. It is taken under others: the state lock
// when a new client chooses its flag source, the client's own lock when its start waits.
struct Settings {
    qo::Mutex mutex QO_ACQUIRED_AFTER(State::mutex);
    std::condition_variable attemptsChanged;
    std::optional<std::string> dataFile QO_GUARDED_BY(mutex);    // unset: the environment decides
    std::optional<std::string> serviceUrl QO_GUARDED_BY(mutex);  // unset: the environment decides
    bool reachable QO_GUARDED_BY(mutex) = true;
    // Reported only while reachable is false; a change made before that takes effect at the next
    // outage.
    Outage outage QO_GUARDED_BY(mutex) = Outage::ServiceError;
    Millis firstRetry QO_GUARDED_BY(mutex){500};
    Millis longestRetry QO_GUARDED_BY(mutex){4000};
    Millis dataCheck QO_GUARDED_BY(mutex){100};
    // Unset means a client's requested wait is used as it is, with no cap.
    std::optional<Millis> initWaitLimit QO_GUARDED_BY(mutex);
    std::chrono::seconds lowSpeed QO_GUARDED_BY(mutex){10};
    std::chrono::seconds streamSilence QO_GUARDED_BY(mutex){300};
    // Counts up from process start; reset() in Script.cpp leaves it and the other settings here
    // alone.
    std::size_t attempts QO_GUARDED_BY(mutex) = 0;
};

Settings& settings() {
    static qo::NoDestructor<Settings> instance;
    return *instance;
}

// These two are atomics outside Settings, so the exit handler and the client threads can touch
// them without taking its mutex.
std::atomic<bool> processExiting{false};
std::atomic<std::size_t> clientThreads{0};

constexpr const char* kDataFileVariable = "LDSTANDIN_FLAG_DATA";
constexpr const char* kServiceUrlVariable = "LDSTANDIN_SERVICE_URL";

// A place set through the control header, or else the one the environment variable names.
std::string setHereOrInEnvironment(std::optional<std::string> Settings::*place,
                                   const char* variable) {
    Settings& s = settings();
    {
        // The chosen text is copied out while the lock is held. An empty string counts as set: it
        // hides the environment variable, and makeSource then passes over that kind of source.
        qo::MutexLock lock(s.mutex);
        if (const std::optional<std::string>& set = s.*place)
            return *set;
    }
    // Read afresh on each call and not cached; an absent variable gives the same empty result as
    // an empty one.
    const char* value = std::getenv(variable);
    return value ? value : "";
}

void onExit() {
    processExiting.store(true);
}

}  // namespace

std::string currentDataFile() {
    return setHereOrInEnvironment(&Settings::dataFile, kDataFileVariable);
}

std::string currentServiceUrl() {
    return setHereOrInEnvironment(&Settings::serviceUrl, kServiceUrlVariable);
}

// Both fields are read under one lock, so the answer can't pair an old reachability with a new
// kind of outage. No value means the service is reachable.
std::optional<Outage> currentOutage() {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    if (s.reachable)
        return std::nullopt;
    return s.outage;
}

void countAttempt() {
    Settings& s = settings();
    {
        qo::MutexLock lock(s.mutex);
        ++s.attempts;
    }
    // The count changed under the mutex, so a waiter can't miss it between its check and its
    // sleep. Notifying after the unlock spares the woken thread from blocking on that mutex at
    // once.
    s.attemptsChanged.notify_all();
}

Millis retryDelay(unsigned failures) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    Millis delay = s.firstRetry;
    // Doubles once for each failure after the first: with 500 and 4000 ms, failures 1 to 4 give
    // 500, 1000, 2000 and 4000, and later ones stay at 4000. Stopping at the limit also keeps a
    // long run of failures from overflowing the delay.
    for (unsigned i = 1; i < failures && delay < s.longestRetry; ++i)
        delay *= 2;
    // The last doubling can overshoot: 300 ms with a limit of 1000 goes 300, 600, 1200, which is
    // cut to 1000.
    return std::min(delay, s.longestRetry);
}

Millis withJitter(Millis delay) {
    if (delay <= Millis(1))
        return delay;
    // One generator per thread, seeded on first use there, so drawing a number needs no lock.
    thread_local std::minstd_rand random(std::random_device{}());
    // Jitter only shortens, by up to half: 1000 ms becomes anything from 500 to 1000, so the
    // longest delay still holds.
    std::uniform_int_distribution<Millis::rep> shortening(0, delay.count() / 2);
    return delay - Millis(shortening(random));
}

Millis initWait(unsigned requested) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    Millis wait(requested);
    // The limit can shorten the wait but not lengthen it: with a limit of 200 ms, a request for
    // 5000 gives 200 and one for 100 stays 100.
    return s.initWaitLimit ? std::min(wait, *s.initWaitLimit) : wait;
}

Millis dataCheckInterval() {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    return s.dataCheck;
}

std::chrono::seconds lowSpeedWindow() {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    return s.lowSpeed;
}

std::chrono::seconds streamSilenceLimit() {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    return s.streamSilence;
}

void clientThreadStarted() {
    ++clientThreads;
}

void clientThreadEnded() {
    // Must pair with one clientThreadStarted; an extra call at zero would wrap the unsigned count.
    --clientThreads;
}

bool exiting() {
    return processExiting.load();
}

// May be called repeatedly and from several threads; the handler is registered once. Without a
// first call, exiting() stays false even during exit.
void watchForExit() {
    static std::once_flag registered;
    // Registered after the host's libraries were loaded, so it runs before their objects are
    // destroyed at exit.
    std::call_once(registered, [] { std::atexit(onExit); });
}

}  // namespace detail

using namespace detail;

// Read when a new client chooses its source, so existing clients keep theirs. A service URL, if
// there is one, still wins over this path.
void setDataFile(const std::string& path) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    s.dataFile = path;
}

std::string dataFile() {
    return currentDataFile();
}

void setServiceUrl(const std::string& url) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    s.serviceUrl = url;
}

std::string serviceUrl() {
    return currentServiceUrl();
}

void setServiceReachable(bool reachable) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    s.reachable = reachable;
}

bool serviceReachable() {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    return s.reachable;
}

void setOutage(Outage kind) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    s.outage = kind;
}

void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    s.firstRetry = std::max(first, Millis(0));
    // Compared with the already clamped first delay, so the longest is never below it: 800 and 200
    // are stored as 800 and 800.
    s.longestRetry = std::max(longest, s.firstRetry);
}

std::chrono::milliseconds retryDelaySample(unsigned failures) {
    return withJitter(retryDelay(failures));
}

void setDataCheckInterval(std::chrono::milliseconds interval) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    s.dataCheck = std::max(interval, Millis(1));
}

void setClientInitWaitLimit(std::optional<std::chrono::milliseconds> limit) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    s.initWaitLimit = limit;
}

void setLowSpeedWindow(std::chrono::seconds window) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    // curl takes whole seconds, and 0 would turn the check off.
    s.lowSpeed = std::max(window, std::chrono::seconds(1));
}

void setStreamSilenceLimit(std::chrono::seconds limit) {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    s.streamSilence = std::max(limit, std::chrono::seconds(1));
}

std::size_t runningClientThreads() {
    return clientThreads.load();
}

std::size_t connectionAttempts() {
    Settings& s = settings();
    qo::MutexLock lock(s.mutex);
    return s.attempts;
}

// The count is a total, not a number of new attempts: to wait for one more, pass
// connectionAttempts() + 1. A total already reached returns without waiting.
bool waitForConnectionAttempts(std::size_t count, std::chrono::milliseconds timeout) {
    Settings& s = settings();
    qo::UniqueLock lock(s.mutex);
    return lock.waitFor(s.attemptsChanged, timeout,
                        [&]() QO_REQUIRES(s.mutex) { return s.attempts >= count; });
}

}  // namespace ldstandin
