#pragma once

// The SDK thread of a client of a flag service, whichever way the service is reached. It owns what
// every client does the same way: the start and its wait, sessions (each offline spell ends one),
// the current user, the values and what changed in them, listener delivery, the status callback,
// the retry pauses and close. A transport derives from it and says only how to fetch data and how
// to wait for changes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "flagdata/Evaluator.h"
#include "qo/ThreadSafety.h"

#include "Internal.h"
#include "ServiceSettings.h"

namespace ldstandin::detail {

// The user as the flag data's rules and the service's evaluation context see it.
flagdata::User evaluatedUser(const UserView& user);

// How one attempt to reach the service ended.
enum class Attempt {
    Done,    // ended by the client (offline, closing, a switch of mode) or in good order: go on
    Lost,    // it was connected and the connection broke: reconnect after the first retry delay
    Failed,  // no connection, or no usable answer: try again after a growing delay
    GaveUp,  // refused for good: the status callback hears 0 and the client stays uninitialized
};

// Which way an attempt reaches the service.
enum class Mode { Stream, Poll };

class ClientThread : public FlagSource {
public:
    explicit ClientThread(LDClient* client) QO_REQUIRES(State::mutex);

    void start(unsigned maxWaitMilliseconds) override QO_EXCLUDES(State::mutex);
    std::optional<json> value(const std::string& key) override QO_REQUIRES(State::mutex);
    bool initialized() override QO_REQUIRES(State::mutex);
    bool awaitInitialized(unsigned milliseconds) override QO_EXCLUDES(State::mutex);
    bool awaitCurrentUser(Millis timeout) override QO_EXCLUDES(State::mutex);
    void identify(const UserView& user) override QO_REQUIRES(State::mutex);
    void setOffline(bool offline) override QO_REQUIRES(State::mutex);
    bool close() override QO_EXCLUDES(State::mutex);

protected:
    // One attempt of each kind, on the SDK thread, without mutex_. `session` is the session the
    // attempt belongs to: data from an ended one is not taken up.
    virtual Attempt stream(std::uint64_t session) = 0;
    virtual Attempt poll(const ConfigView& config, std::uint64_t session) = 0;
    // The user just changed to user_. Called with mutex_ held, from identify (so also with the
    // SDK's state lock held): it must neither block nor call out of the SDK.
    virtual void userChanged() QO_REQUIRES(mutex_) = 0;
    // Cuts short a wait of the SDK thread's that changed_ does not reach (a transfer), after the
    // client began closing, went offline or changed its user. Possibly called with the SDK's state
    // lock held: the same rules apply.
    virtual void interrupt() QO_EXCLUDES(mutex_) {}

    // ---- for the transports, on the SDK thread ----

    std::uint64_t currentSession() QO_EXCLUDES(mutex_);
    // The connection of `session` is over: the client is closing, or went offline since.
    bool connectionEnded(std::uint64_t session) const QO_REQUIRES(mutex_);
    // Waits up to `period`; false once the connection of `session` ended, true otherwise (the time
    // passed, changes wait to be delivered, or identify nudged the thread).
    bool waitWhileConnected(Millis period, std::uint64_t session) QO_EXCLUDES(mutex_);
    // Whether data that arrived over the connection of `session` may be taken up now.
    bool acceptable(std::uint64_t session) const QO_REQUIRES(mutex_);
    // Makes `next`, evaluated for the current user, the current values and notes what changed for
    // the listeners. True when these are the first values: the client is initialized from now on.
    bool replaceValues(flagdata::Values next) QO_REQUIRES(mutex_);
    // The values held are those of the current user (the service said they had not changed).
    void valuesAreCurrent() QO_REQUIRES(mutex_);
    // After replaceValues, without the lock: the status callback for the first values, then the
    // listeners.
    void afterReplace(bool firstValues) QO_EXCLUDES(mutex_, State::mutex);
    void deliverChanges() QO_EXCLUDES(mutex_, State::mutex);
    ConfigView readConfig() const QO_EXCLUDES(State::mutex);
    // Whether the client had its first values (it may be offline or another user's since).
    bool initializedOnce() QO_EXCLUDES(mutex_);
    std::uint64_t currentUserGeneration() QO_EXCLUDES(mutex_);
    // Waits out `interval`, delivering changes as they come, unless the connection of `session`
    // ends first or, given `heldGeneration`, the user changes from the one of that generation
    // (whose values the client holds), to be polled for at once.
    void waitForNextPoll(Millis interval, std::uint64_t session,
                         std::optional<std::uint64_t> heldGeneration)
        QO_EXCLUDES(mutex_, State::mutex);
    // The next attempt after a failure waits at least this long (a service's Retry-After).
    void deferNextAttempt(Millis atLeast) { deferral_ = std::max(deferral_, atLeast); }

    static void log(int level, const std::string& line);
    // An attempt begins: it is counted, and told to the log.
    static void attemptBegins(Mode mode);
    // The service answered the attempt: the stream is connected, or the poll has its answer.
    static void attemptAnswered(Mode mode);
    // How a failed attempt is told to the host's log, in the lines its relay knows, and how the
    // attempt ends. A failed poll is tried again:
    static Attempt pollFailed();
    // The service refused the attempt with this HTTP status, followed in the log by `detail`
    // (the service's own words, when it gave any). An unrecoverable refusal ends the attempts;
    // any other is tried again.
    static Attempt refusal(long status, Mode mode, bool unrecoverable,
                           const std::string& detail = "");
    // The flag data that came cannot be taken up, for the reason given.
    static Attempt unreadableData(const std::string& why, Mode mode);

    // Guards everything below and the transports' shared state; changed_ announces any change.
    // The SDK's calls take it with the state lock held.
    mutable qo::Mutex mutex_ QO_ACQUIRED_AFTER(State::mutex);
    std::condition_variable changed_;
    UserView user_ QO_GUARDED_BY(mutex_);
    // Counts the changes of user: a fetch made for an earlier one is stale.
    std::uint64_t userGeneration_ QO_GUARDED_BY(mutex_) = 0;

private:
    void run() QO_EXCLUDES(mutex_);
    void pause(Millis period) QO_EXCLUDES(mutex_);
    void giveUp() QO_EXCLUDES(mutex_);
    void reportStatus(int status) QO_EXCLUDES(mutex_);
    bool isClosing() QO_EXCLUDES(mutex_);

    LDClient* const client_;
    // A close may come from another thread while start is still making the thread: the thread
    // object is only touched under its own lock, which is never held by the SDK thread itself.
    // Start and close look at the client's state while they hold it.
    qo::Mutex threadMutex_ QO_ACQUIRED_BEFORE(mutex_);
    std::thread thread_ QO_GUARDED_BY(threadMutex_);
    Millis deferral_{0};  // the SDK thread's own

    bool closing_ QO_GUARDED_BY(mutex_) = false;
    bool offline_ QO_GUARDED_BY(mutex_);
    std::uint64_t session_ QO_GUARDED_BY(mutex_) = 0;  // counts the times the client went offline
    bool nudged_ QO_GUARDED_BY(mutex_) = false;        // identify happened since the last wait
    bool initialized_ QO_GUARDED_BY(mutex_) = false;
    bool announced_ QO_GUARDED_BY(mutex_) = false;  // initialized, and the status callback ran
    bool gaveUp_ QO_GUARDED_BY(mutex_) = false;
    bool finished_ QO_GUARDED_BY(mutex_) = false;
    flagdata::Values values_ QO_GUARDED_BY(mutex_);
    // The userGeneration_ the values were evaluated for.
    std::uint64_t valuesGeneration_ QO_GUARDED_BY(mutex_) = 0;
    flagdata::Changes pending_ QO_GUARDED_BY(mutex_);
};

}  // namespace ldstandin::detail
