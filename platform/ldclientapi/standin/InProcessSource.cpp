// The in-process flag service as a client sees it: the SDK thread reads the data file itself,
// evaluates it for the current user and, while streaming, looks at the file for edits. No socket
// is opened; outages are the ones the control header stages.

#include "Service.h"

#include <utility>

#include "flagdata/File.h"

#include "ClientThread.h"

namespace ldstandin::detail {

namespace {

constexpr int kDefaultPollMillis = 5 * 60 * 1000;

class InProcessSource : public ClientThread {
public:
    InProcessSource(LDClient* client, std::string dataFile) QO_REQUIRES(State::mutex)
        : ClientThread(client), dataFile_(std::move(dataFile)) {}

private:
    // The new user's values are there at once, from the data already loaded; the listeners hear
    // of the differences on the SDK thread.
    void userChanged() override QO_REQUIRES(mutex_) {
        if (haveData_)
            replaceValues(flagdata::evaluate(flags_, evaluatedUser(user_)));
    }

    Attempt stream(std::uint64_t session) override {
        countAttempt();
        log(LD_LOG_INFO, "connecting to stream");
        if (std::optional<Outage> outage = currentOutage())
            return failStream(*outage);
        flagdata::File loaded = flagdata::load(dataFile_);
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
            flagdata::File edited = flagdata::load(dataFile_);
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

    Attempt poll(const ConfigView& config, std::uint64_t session) override {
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
        flagdata::File loaded = flagdata::load(dataFile_);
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

    // Takes up data that arrived over the connection of `session`; nothing once that connection
    // was ended by going offline, or the client is closing, whatever was already on its way.
    void apply(const flagdata::File& loaded, std::uint64_t session) {
        // Flags the evaluator cannot use are left out, and said once for each version of the file.
        for (const std::string& refused : loaded.refused)
            log(LD_LOG_WARNING, "flag data: " + refused + "; the other flags are served");
        bool firstValues;
        {
            qo::MutexLock lock(mutex_);
            if (!acceptable(session))
                return;
            flags_ = loaded.compiled;
            loadedText_ = loaded.text;
            haveData_ = true;
            firstValues = replaceValues(flagdata::evaluate(flags_, evaluatedUser(user_)));
        }
        afterReplace(firstValues);
    }

    const std::string dataFile_;
    std::string loadedText_;  // the SDK thread's own, like the next
    std::string rejectedText_;
    bool haveData_ QO_GUARDED_BY(mutex_) = false;
    flagdata::FlagSet flags_ QO_GUARDED_BY(mutex_) = flagdata::compile(json::object());
};

}  // namespace

std::unique_ptr<FlagSource> makeInProcessSource(LDClient* client, std::string dataFile) {
    return std::make_unique<InProcessSource>(client, std::move(dataFile));
}

}  // namespace ldstandin::detail
