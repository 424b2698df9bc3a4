// The SDK thread's loop and the client state it shares with the SDK's callers.

#include "ClientThread.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace ldstandin::detail {

flagdata::User evaluatedUser(const UserView& user) {
    return {user.key, user.email, user.country, user.anonymous, user.custom};
}

// The user and the offline flag are copied from the client here, with an empty view when it has no
// user. No thread runs until start is called.
ClientThread::ClientThread(LDClient* client)
    : user_(client->user ? client->user->view : UserView{}),
      client_(client),
      offline_(client->offline) {}

// close sets closing_ before it takes threadMutex_, and this tests closing_ while holding
// threadMutex_. So either start sees the close and makes no thread, or close finds the finished
// thread_ and can end it.
void ClientThread::start(unsigned maxWaitMilliseconds) {
    watchForExit();
    {
        qo::MutexLock threadLock(threadMutex_);
        if (isClosing())
            return;  // closed before it got going: there is nothing to start
        // This comes before the thread exists, so the matching clientThreadEnded on the new thread
        // cannot run first. If the thread cannot be created, the handler makes that call instead.
        clientThreadStarted();
        try {
            thread_ = std::thread([this] {
                run();
                clientThreadEnded();
            });
        } catch (...) {
            clientThreadEnded();
            throw;
        }
    }
    qo::UniqueLock lock(mutex_);
    if (offline_)
        return;  // nothing to wait for
    // The wait is for announced_, which is set after the status callback, and not for
    // initialized_, which is set before it. It may also end by timeout, on giving up or on
    // closing, so returning does not mean that flags are ready.
    lock.waitFor(changed_, initWait(maxWaitMilliseconds),
                 [&]() QO_REQUIRES(mutex_) { return announced_ || gaveUp_ || closing_; });
}

std::optional<json> ClientThread::value(const std::string& key) {
    qo::MutexLock lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end())
        return std::nullopt;
    // The value is returned as a copy, because the SDK thread may replace values_ as soon as the
    // lock is released.
    return found->second;
}

bool ClientThread::initialized() {
    qo::MutexLock lock(mutex_);
    return initialized_;
}

bool ClientThread::initializedOnce() {
    qo::MutexLock lock(mutex_);
    return initialized_;
}

bool ClientThread::awaitInitialized(unsigned milliseconds) {
    qo::UniqueLock lock(mutex_);
    lock.waitFor(changed_, Millis(milliseconds), [&]() QO_REQUIRES(mutex_) {
        return announced_ || gaveUp_ || closing_ || offline_;
    });
    // After a timeout this can be true although the first values are not yet announced:
    // replaceValues sets initialized_ before the status callback runs.
    return initialized_;
}

bool ClientThread::awaitCurrentUser(Millis timeout) {
    qo::UniqueLock lock(mutex_);
    auto current = [&]() QO_REQUIRES(mutex_) {
        // Values belong to the current user when the generations match. If identify raises
        // userGeneration_ from 3 to 4, values of generation 3 stay readable but do not count as
        // current until a replacement is marked 4.
        return initialized_ && valuesGeneration_ == userGeneration_;
    };
    lock.waitFor(changed_, timeout, [&]() QO_REQUIRES(mutex_) {
        return current() || gaveUp_ || closing_ || offline_;
    });
    // Tested afresh because the wait may have ended for another reason. A closing or offline
    // client gives false even if its values are current.
    return current() && !closing_ && !offline_;
}

void ClientThread::identify(const UserView& user) {
    {
        qo::MutexLock lock(mutex_);
        user_ = user;
        // The user and the generation change under one lock, so no reader holding it can pair the
        // new user with the old number.
        ++userGeneration_;
        // The flag stays set until waitWhileConnected clears it, so a change of user that arrives
        // between two waits still ends the next one.
        nudged_ = true;
        userChanged();
        changed_.notify_all();
    }
    interrupt();
}

void ClientThread::setOffline(bool offline) {
    {
        qo::MutexLock lock(mutex_);
        // Only the step from online to offline counts. If session 5 goes offline and back online
        // before its connection looks, offline_ is false again, but session_ is 6 and
        // connectionEnded(5) still holds. Setting offline twice adds one, not two.
        if (offline && !offline_)
            ++session_;  // the connection ends here, even if the client is back online at once
        offline_ = offline;
        changed_.notify_all();
    }
    // Going back online needs no interrupt: the notification wakes the wait at the top of run.
    if (offline)
        interrupt();
}

// Gives true when the thread was joined or there was none to join, and false when it had to be
// detached and may still be running with this client.
bool ClientThread::close() {
    {
        qo::MutexLock lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    interrupt();
    qo::MutexLock threadLock(threadMutex_);
    if (!thread_.joinable())
        return true;
    // A thread cannot join itself, so a close made from within a callback must detach.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // closed from a callback on the SDK thread itself
        return false;
    }
    // A thread held in a long pause of the host's log relay is left to end by itself: it touches
    // nothing but this client, which is then never released, once it wakes.
    bool finished;
    {
        qo::UniqueLock lock(mutex_);
        // std::thread::join has no time limit, so the limit is put on finished_ instead. run sets
        // that as its last step, which leaves the join below little to wait for.
        finished = lock.waitFor(changed_, std::chrono::seconds(5),
                                [&]() QO_REQUIRES(mutex_) { return finished_; });
    }
    if (!finished) {
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

// Each round waits until there is something to do, delivers pending changes, makes one attempt and
// then backs off according to its outcome. The loop ends on closing or after giving up, and both
// ways lead to finished_.
void ClientThread::run() {
    unsigned failures = 0;
    while (true) {
        bool offline;
        {
            qo::UniqueLock lock(mutex_);
            // Pending changes wake the thread even while offline, so changes already found are
            // still delivered. Closing is tested first after the wait and drops them.
            lock.wait(changed_, [&]() QO_REQUIRES(mutex_) {
                return closing_ || !offline_ || !pending_.empty();
            });
            if (closing_)
                break;
            offline = offline_;
        }
        deliverChanges();
        if (offline)
            continue;
        // The configuration is copied afresh for each attempt, so a setting changed meanwhile
        // applies from the next one.
        ConfigView config = readConfig();
        // Taken before the attempt starts, so that going offline at any point during it makes this
        // number stale.
        const std::uint64_t session = currentSession();
        Attempt attempt = config.streaming ? stream(session) : poll(config, session);
        if (attempt == Attempt::GaveUp) {
            giveUp();
            break;
        }
        if (attempt == Attempt::Done) {
            failures = 0;
            continue;
        }
        // Whichever branch sets it, the delay is jittered and then raised to deferral_ if that is
        // longer: about 2 seconds against a deferral of 10 waits 10. The exchange zeroes
        // deferral_, so it applies to one pause.
        Millis delay;
        if (attempt == Attempt::Lost) {
            // A connection that worked is worth trying again soon: its back-off starts afresh.
            failures = 0;
            delay = retryDelay(1);
        } else {
            // Switched between streaming and polling meanwhile: the new way starts its own
            // back-off.
            if (readConfig().streaming != config.streaming)
                failures = 0;
            // Successive failures ask for retryDelay(1), (2), (3). After a switch of mode, or
            // after a lost connection, the count is 0 and the next failure asks for retryDelay(1)
            // again.
            delay = retryDelay(++failures);
        }
        // A service's Retry-After is a floor, and stays one.
        pause(std::max(withJitter(delay), std::exchange(deferral_, Millis(0))));
    }
    qo::MutexLock lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

std::uint64_t ClientThread::currentSession() {
    qo::MutexLock lock(mutex_);
    return session_;
}

// Reads guarded fields without locking, so the caller must hold mutex_.
bool ClientThread::connectionEnded(std::uint64_t session) const {
    return closing_ || offline_ || session_ != session;
}

bool ClientThread::waitWhileConnected(Millis period, std::uint64_t session) {
    qo::UniqueLock lock(mutex_);
    // Pending changes or a nudge end the wait early, so true means "still connected", not "the
    // period has passed". The caller must deliver pending changes before waiting again, or the
    // next wait returns at once.
    lock.waitFor(changed_, period, [&]() QO_REQUIRES(mutex_) {
        return connectionEnded(session) || !pending_.empty() || nudged_;
    });
    nudged_ = false;
    return !connectionEnded(session);
}

void ClientThread::pause(Millis period) {
    qo::UniqueLock lock(mutex_);
    // Neither a new user nor pending changes shorten a back-off; only closing or going offline
    // does.
    lock.waitFor(changed_, period, [&]() QO_REQUIRES(mutex_) { return closing_ || offline_; });
}

bool ClientThread::acceptable(std::uint64_t session) const {
    return !connectionEnded(session);
}

// Must run with mutex_ held. The old and new values are compared before the move, since afterwards
// the old ones are gone. The result is true for the first values alone, and the caller passes it
// on to afterReplace.
bool ClientThread::replaceValues(flagdata::Values next) {
    if (initialized_)
        flagdata::changes(values_, next, pending_);
    values_ = std::move(next);
    valuesAreCurrent();
    if (initialized_)
        return false;
    initialized_ = true;
    pending_.clear();  // the first values are no change
    changed_.notify_all();
    return true;
}

void ClientThread::valuesAreCurrent() {
    valuesGeneration_ = userGeneration_;
    changed_.notify_all();
}

// Must be called without mutex_: it locks the mutex itself and runs host callbacks, which may read
// flags and so need it too.
void ClientThread::afterReplace(bool firstValues) {
    if (firstValues) {
        // The status callback comes before the waiting starter and waiters are let go.
        reportStatus(1);
        qo::MutexLock lock(mutex_);
        announced_ = true;
        changed_.notify_all();
    }
    deliverChanges();
}

void ClientThread::giveUp() {
    // The status callback comes before the waiting starter and waiters are let go.
    reportStatus(0);
    qo::UniqueLock lock(mutex_);
    gaveUp_ = true;
    changed_.notify_all();
    // The thread stays here until the client closes, so run attempts nothing more after giving up.
    lock.wait(changed_, [&]() QO_REQUIRES(mutex_) { return closing_; });
}

void ClientThread::reportStatus(int status) {
    LDStatusCallback callback = state().statusCallback.load();
    // No lock is held during the callback, so it may call back into the client, even to close it.
    if (callback && !exiting() && !isClosing())
        callback(status);
}

bool ClientThread::isClosing() {
    qo::MutexLock lock(mutex_);
    return closing_;
}

void ClientThread::deliverChanges() {
    flagdata::Changes changes;
    {
        // mutex_ is released before State::mutex is taken below. Nesting them in this order could
        // deadlock with valueOf, which asks a client's source for a value while holding
        // State::mutex.
        qo::MutexLock lock(mutex_);
        changes.swap(pending_);
    }
    if (changes.empty())
        return;
    // Listeners are collected with their changes under the lock and called after it is released,
    // so that a listener may itself make calls that take State::mutex.
    std::vector<std::pair<LDFlagListener, std::pair<std::string, flagdata::Change>>> calls;
    {
        qo::MutexLock lock(State::mutex);
        for (const auto& change : changes) {
            auto found = client_->listeners.find(change.first);
            if (found == client_->listeners.end())
                continue;
            for (LDFlagListener listener : found->second)
                calls.emplace_back(listener, change);
        }
    }
    for (const auto& [listener, change] : calls) {
        // Tested before every call, so a listener that closes the client stops the remaining
        // deliveries.
        if (exiting() || isClosing())
            return;
        listener(change.first.c_str(), static_cast<int>(change.second));
    }
}

ConfigView ClientThread::readConfig() const {
    qo::MutexLock lock(State::mutex);
    return client_->config->view;
}

std::uint64_t ClientThread::currentUserGeneration() {
    qo::MutexLock lock(mutex_);
    return userGeneration_;
}

void ClientThread::waitForNextPoll(Millis interval, std::uint64_t session,
                                   std::optional<std::uint64_t> heldGeneration) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so early wakes do not stretch the interval: woken after 10 of 30
    // seconds, the loop waits for the remaining 20. With heldGeneration set, a change of user ends
    // the wait at once; without it, the wait continues.
    const Clock::time_point due = Clock::now() + interval;
    while ((!heldGeneration || currentUserGeneration() == *heldGeneration) && Clock::now() < due &&
           waitWhileConnected(std::chrono::duration_cast<Millis>(due - Clock::now()), session))
        deliverChanges();
    // The loop can end without running its body, so changes that arrived with the last wake are
    // delivered here.
    deliverChanges();
}

void ClientThread::log(int level, const std::string& line) {
    if (!exiting())
        detail::log(level, line);
}

void ClientThread::attemptBegins(Mode mode) {
    countAttempt();
    if (mode == Mode::Stream)
        log(LD_LOG_INFO, "connecting to stream");
    else
        log(LD_LOG_TRACE, "polling for flags");
}

void ClientThread::attemptAnswered(Mode mode) {
    log(LD_LOG_INFO, mode == Mode::Stream ? "stream connected" : "poll succeeded");
}

Attempt ClientThread::pollFailed() {
    log(LD_LOG_WARNING, "poll failed will retry again");
    return Attempt::Failed;
}

// The caller decides what is unrecoverable; this logs the refusal and turns it into the outcome
// run acts on. A recoverable 503 while polling logs the code, then pollFailed's warning, and leads
// to a back-off; an unrecoverable status ends the attempts in either mode.
Attempt ClientThread::refusal(long status, Mode mode, bool unrecoverable,
                              const std::string& detail) {
    const std::string code = std::to_string(status) + detail;
    if (mode == Mode::Stream) {
        log(LD_LOG_DEBUG, "curl response code " + code + " for stream");
        log(LD_LOG_ERROR, unrecoverable ? "streaming failed with unrecoverable error, giving up"
                                        : "streaming failed with recoverable error, backing off");
        return unrecoverable ? Attempt::GaveUp : Attempt::Failed;
    }
    log(LD_LOG_ERROR, "polling request returned error code " + code);
    if (!unrecoverable)
        return pollFailed();
    log(LD_LOG_ERROR, "poll failed with unrecoverable error, giving up");
    return Attempt::GaveUp;
}

Attempt ClientThread::unreadableData(const std::string& why, Mode mode) {
    log(LD_LOG_ERROR, std::string("failed to parse flag data from ") +
                          (mode == Mode::Stream ? "stream" : "poll") + ": " + why);
    // Unreadable data does not lead to giving up: both modes report Failed and are tried again
    // after a back-off, polling with its extra warning line.
    return mode == Mode::Poll ? pollFailed() : Attempt::Failed;
}

}  // namespace ldstandin::detail
