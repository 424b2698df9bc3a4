// The in-process flag service behind the stand-in SDK, and the client side of it: each client has
// a thread of its own that connects (streaming or polling, as configured), loads the flag data,
// answers variations for the current user and tells listeners what changed.

#include "Service.h"

#include "flagdata/Evaluator.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ldstandin {
namespace detail {

namespace {

using Millis = std::chrono::milliseconds;

// The service's side: where the data lives and whether it can be reached. A leaf lock: nothing
// else is locked while it is held.
struct Service {
    std::mutex mutex;
    std::condition_variable attemptsChanged;
    std::optional<std::string> dataFile;  // unset: the environment decides
    bool reachable = true;
    Outage outage = Outage::ServiceError;
    Millis firstRetry{500};
    Millis longestRetry{4000};
    Millis dataCheck{100};
    std::optional<Millis> initWaitLimit;
    std::size_t attempts = 0;
};

Service& service() {
    static Service* instance = new Service;
    return *instance;
}

// Set once the process has begun to exit: SDK threads still running call nothing of the host's
// any more, whose objects are being destroyed.
std::atomic<bool> exiting{false};

constexpr const char* kDataFileVariable = "LDSTANDIN_FLAG_DATA";
constexpr int kDefaultPollMillis = 5 * 60 * 1000;

std::string currentDataFile() {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dataFile)
        return *s.dataFile;
    const char* fromEnvironment = std::getenv(kDataFileVariable);
    return fromEnvironment ? fromEnvironment : "";
}

// What a request to the service meets right now: nothing (it is up) or an outage of some kind.
std::optional<Outage> currentOutage() {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.reachable)
        return std::nullopt;
    return s.outage;
}

void countAttempt() {
    Service& s = service();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.attempts;
    }
    s.attemptsChanged.notify_all();
}

Millis retryDelay(unsigned failures) {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    Millis delay = s.firstRetry;
    for (unsigned i = 1; i < failures && delay < s.longestRetry; ++i)
        delay *= 2;
    return std::min(delay, s.longestRetry);
}

Millis initWait(unsigned requested) {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    Millis wait(requested);
    return s.initWaitLimit ? std::min(wait, *s.initWaitLimit) : wait;
}

Millis dataCheckInterval() {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.dataCheck;
}

void onExit() {
    exiting.store(true);
}

// ---- flag data ----------------------------------------------------------------------------------

struct Loaded {
    json flags;         // an object: flag key to definition
    std::string text;   // the file as read, to notice edits
    std::string error;  // set when the data could not be used
};

Loaded readData(const std::string& path) {
    Loaded loaded;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        loaded.error = "cannot read " + path;
        return loaded;
    }
    std::ostringstream text;
    text << in.rdbuf();
    loaded.text = text.str();
    flagdata::Data data = flagdata::parse(loaded.text);
    if (data.error != flagdata::DataError::None)
        loaded.error = path + " " + flagdata::describe(data.error);
    else
        loaded.flags = std::move(data.flags);
    return loaded;
}

flagdata::User evaluatedUser(const UserView& user) {
    return {user.key, user.email, user.country, user.anonymous, user.custom};
}

flagdata::Values evaluate(const json& flags, const UserView& user) {
    return flagdata::evaluate(flags, evaluatedUser(user));
}

// ---- the client's side --------------------------------------------------------------------------

class ServiceSource : public FlagSource {
public:
    ServiceSource(LDClient* client, std::string dataFile) QO_REQUIRES(State::mutex)
        : client_(client),
          dataFile_(std::move(dataFile)),
          offline_(client->offline),
          user_(client->user ? client->user->view : UserView{}) {}

    void start(unsigned maxWaitMilliseconds) override {
        static std::once_flag registered;
        // Registered after the host's libraries were loaded, so it runs before their objects are
        // destroyed at exit.
        std::call_once(registered, [] { std::atexit(onExit); });
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        if (offline_)
            return;  // nothing to wait for
        changed_.wait_for(lock, initWait(maxWaitMilliseconds),
                          [&] { return announced_ || gaveUp_ || closing_; });
    }

    std::optional<json> value(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = values_.find(key);
        if (found == values_.end())
            return std::nullopt;
        return found->second;
    }

    bool initialized() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return initialized_;
    }

    bool awaitInitialized(unsigned milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, Millis(milliseconds),
                          [&] { return announced_ || gaveUp_ || closing_ || offline_; });
        return initialized_;
    }

    // The new user's values are there at once, from the data already loaded; the listeners hear
    // of the differences on the SDK thread.
    void identify(const UserView& user) override {
        std::lock_guard<std::mutex> lock(mutex_);
        user_ = user;
        if (haveData_)
            replaceValues(evaluate(flags_, user_));
        changed_.notify_all();
    }

    void setOffline(bool offline) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (offline && !offline_)
            ++session_;  // the connection ends here, even if the client is back online at once
        offline_ = offline;
        changed_.notify_all();
    }

    bool close() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            changed_.notify_all();
        }
        if (!thread_.joinable())
            return true;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // closed from a callback on the SDK thread itself
            return false;
        }
        // A thread held in a long pause of the host's log relay is left to end by itself: it
        // touches nothing but this client, which is then never released, once it wakes.
        std::unique_lock<std::mutex> lock(mutex_);
        bool finished = changed_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_; });
        lock.unlock();
        if (!finished) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }

private:
    enum class Attempt { Done, Failed, GaveUp };

    void run() {
        unsigned failures = 0;
        while (true) {
            bool offline;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || !offline_ || !pending_.empty(); });
                if (closing_)
                    break;
                offline = offline_;
            }
            deliverChanges();
            if (offline)
                continue;
            ConfigView config = readConfig();
            Attempt attempt = config.streaming ? stream() : poll(config);
            if (attempt == Attempt::GaveUp) {
                giveUp();
                break;
            }
            if (attempt != Attempt::Failed) {
                failures = 0;
                continue;
            }
            // Switched between streaming and polling meanwhile: the new way starts its own
            // back-off.
            if (readConfig().streaming != config.streaming)
                failures = 0;
            pause(retryDelay(++failures));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    std::uint64_t currentSession() {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    }

    Attempt stream() {
        const std::uint64_t session = currentSession();
        countAttempt();
        log(LD_LOG_INFO, "connecting to stream");
        if (std::optional<Outage> outage = currentOutage())
            return failStream(*outage);
        Loaded loaded = readData(dataFile_);
        if (!loaded.error.empty()) {
            log(LD_LOG_ERROR, "failed to parse flag data from stream: " + loaded.error);
            return Attempt::Failed;
        }
        log(LD_LOG_INFO, "stream connected");
        apply(loaded, session);
        // Connected: the service pushes every edit of its data until the stream is lost.
        while (true) {
            if (!waitWhileConnected(dataCheckInterval(), session))
                return Attempt::Done;  // closing or offline
            deliverChanges();
            if (currentOutage())
                return Attempt::Done;  // the stream dropped: reconnect at once
            if (!readConfig().streaming)
                return Attempt::Done;  // switched to polling
            Loaded edited = readData(dataFile_);
            if (edited.text == loadedText_)
                continue;
            if (edited.error.empty()) {
                apply(edited, session);
            } else if (edited.text != rejectedText_) {
                rejectedText_ = edited.text;
                log(LD_LOG_ERROR, "failed to parse flag data from stream: " + edited.error);
            }
        }
    }

    Attempt failStream(Outage outage) {
        switch (outage) {
            case Outage::Unreachable:
                // No response at all: the detail is trace output, below the usual threshold.
                log(LD_LOG_TRACE, "curl error 7: Couldn't connect to server");
                return Attempt::Failed;
            case Outage::ServiceError:
                log(LD_LOG_DEBUG, "curl response code 503 for stream");
                log(LD_LOG_ERROR, "streaming failed with recoverable error, backing off");
                return Attempt::Failed;
            case Outage::Unauthorized:
                log(LD_LOG_DEBUG, "curl response code 401 for stream");
                log(LD_LOG_ERROR, "streaming failed with unrecoverable error, giving up");
                return Attempt::GaveUp;
        }
        return Attempt::Failed;
    }

    Attempt poll(const ConfigView& config) {
        const std::uint64_t session = currentSession();
        countAttempt();
        log(LD_LOG_TRACE, "polling for flags");
        if (std::optional<Outage> outage = currentOutage()) {
            switch (*outage) {
                case Outage::Unreachable:
                    log(LD_LOG_WARNING, "poll failed will retry again");
                    return Attempt::Failed;
                case Outage::ServiceError:
                    log(LD_LOG_ERROR, "polling request returned error code 503");
                    log(LD_LOG_WARNING, "poll failed will retry again");
                    return Attempt::Failed;
                case Outage::Unauthorized:
                    log(LD_LOG_ERROR, "polling request returned error code 401");
                    log(LD_LOG_ERROR, "poll failed with unrecoverable error, giving up");
                    return Attempt::GaveUp;
            }
        }
        Loaded loaded = readData(dataFile_);
        if (!loaded.error.empty()) {
            log(LD_LOG_ERROR, "failed to parse flag data from poll: " + loaded.error);
            log(LD_LOG_WARNING, "poll failed will retry again");
            return Attempt::Failed;
        }
        log(LD_LOG_INFO, "poll succeeded");
        apply(loaded, session);
        int interval =
            config.pollingIntervalMillis > 0 ? config.pollingIntervalMillis : kDefaultPollMillis;
        auto due = std::chrono::steady_clock::now() + Millis(interval);
        while (waitWhileConnected(
            std::chrono::duration_cast<Millis>(due - std::chrono::steady_clock::now()), session)) {
            deliverChanges();
            if (std::chrono::steady_clock::now() >= due)
                break;
        }
        deliverChanges();
        return Attempt::Done;
    }

    // Waits up to `period`; false when the client is closing or the connection of `session` was
    // ended by going offline, true otherwise (the time passed, or changes wait to be delivered).
    bool waitWhileConnected(Millis period, std::uint64_t session) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ended = [&] { return closing_ || offline_ || session_ != session; };
        changed_.wait_for(lock, period, [&] { return ended() || !pending_.empty(); });
        return !ended();
    }

    void pause(Millis period) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, period, [&] { return closing_ || offline_; });
    }

    // Takes up data that arrived over the connection of `session`; nothing once that connection
    // was ended by going offline, or the client is closing, whatever was already on its way.
    void apply(const Loaded& loaded, std::uint64_t session) {
        bool nowInitialized = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (offline_ || closing_ || session_ != session)
                return;
            flags_ = loaded.flags;
            loadedText_ = loaded.text;
            haveData_ = true;
            replaceValues(evaluate(flags_, user_));
            if (!initialized_) {
                initialized_ = nowInitialized = true;
                pending_.clear();  // the first values are no change
            }
            changed_.notify_all();
        }
        if (nowInitialized) {
            // The status callback comes before the waiting starter and waiters are let go.
            reportStatus(1);
            std::lock_guard<std::mutex> lock(mutex_);
            announced_ = true;
            changed_.notify_all();
        }
        deliverChanges();
    }

    // With mutex_ held.
    void replaceValues(flagdata::Values next) {
        if (initialized_)
            flagdata::changes(values_, next, pending_);
        values_ = std::move(next);
    }

    void giveUp() {
        // The status callback comes before the waiting starter and waiters are let go.
        reportStatus(0);
        std::unique_lock<std::mutex> lock(mutex_);
        gaveUp_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closing_; });
    }

    void reportStatus(int status) {
        LDStatusCallback callback = state().statusCallback.load();
        if (callback && !exiting.load() && !isClosing())
            callback(status);
    }

    bool isClosing() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closing_;
    }

    void deliverChanges() {
        flagdata::Changes changes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            changes.swap(pending_);
        }
        if (changes.empty())
            return;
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
            if (exiting.load() || isClosing())
                return;
            listener(change.first.c_str(), static_cast<int>(change.second));
        }
    }

    ConfigView readConfig() {
        qo::MutexLock lock(State::mutex);
        return client_->config->view;
    }

    static void log(int level, const std::string& line) {
        if (!exiting.load())
            detail::log(level, line);
    }

    LDClient* const client_;
    const std::string dataFile_;
    std::thread thread_;

    // Everything below is guarded by mutex_; changed_ announces any change of it.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closing_ = false;
    bool offline_;
    std::uint64_t session_ = 0;  // counts the times the client went offline
    bool initialized_ = false;
    bool announced_ = false;  // initialized, and the status callback has been called
    bool gaveUp_ = false;
    bool finished_ = false;
    bool haveData_ = false;
    UserView user_;
    json flags_ = json::object();
    std::string loadedText_;
    std::string rejectedText_;  // touched by the SDK thread only
    flagdata::Values values_;
    flagdata::Changes pending_;
};

}  // namespace

std::unique_ptr<FlagSource> makeSource(LDClient* client) {
    std::string dataFile = currentDataFile();
    if (dataFile.empty())
        return makeScriptedSource();
    return std::make_unique<ServiceSource>(client, std::move(dataFile));
}

}  // namespace detail

using namespace detail;

void setDataFile(const std::string& path) {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dataFile = path;
}

std::string dataFile() {
    return currentDataFile();
}

void setServiceReachable(bool reachable) {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.reachable = reachable;
}

bool serviceReachable() {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.reachable;
}

void setOutage(Outage kind) {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.outage = kind;
}

void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.firstRetry = std::max(first, Millis(0));
    s.longestRetry = std::max(longest, s.firstRetry);
}

void setDataCheckInterval(std::chrono::milliseconds interval) {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dataCheck = std::max(interval, Millis(1));
}

void setClientInitWaitLimit(std::optional<std::chrono::milliseconds> limit) {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initWaitLimit = limit;
}

std::size_t connectionAttempts() {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.attempts;
}

bool waitForConnectionAttempts(std::size_t count, std::chrono::milliseconds timeout) {
    Service& s = service();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.attemptsChanged.wait_for(lock, timeout, [&] { return s.attempts >= count; });
}

}  // namespace ldstandin
