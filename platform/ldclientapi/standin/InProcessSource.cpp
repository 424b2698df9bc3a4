// The in-process flag service as a client sees it: the SDK thread reads the data file itself,
// evaluates it for the current user and, while streaming, looks at the file for edits. No socket
// is opened; outages are the ones the control header stages.

#include "Service.h"

#include <utility>

#include "flagdata/File.h"

#include "ClientThread.h"

namespace ldstandin::detail {

namespace {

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
        if (std::optional<Attempt> failed = reach(Mode::Stream, session))
            return *failed;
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
                // Still connected: the data held stays, and the stream goes on.
                rejectedText_ = edited.text;
                unreadableData(edited.error, Mode::Stream);
            }
        }
    }

    // What streaming and polling begin with: the staged outage, when there is one, or else the
    // data file, whose values are then taken up. Nothing when they were; otherwise how the
    // attempt ends.
    std::optional<Attempt> reach(Mode mode, std::uint64_t session) {
        attemptBegins(mode);
        if (std::optional<Outage> outage = currentOutage())
            return failAttempt(*outage, mode);
        flagdata::File loaded = flagdata::load(dataFile_);
        if (!loaded.error.empty())
            return unreadableData(loaded.error, mode);
        attemptAnswered(mode);
        apply(loaded, session);
        return std::nullopt;
    }

    // An outage as the network service's would meet the attempt: no connection at all, or a
    // refusal with the status it stands for.
    static Attempt failAttempt(Outage outage, Mode mode) {
        switch (outage) {
            case Outage::Unreachable:
                if (mode == Mode::Poll)
                    return pollFailed();
                // No response at all: the detail is trace output, below the usual threshold.
                log(LD_LOG_TRACE, "curl error 7: Couldn't connect to server");
                return Attempt::Failed;
            case Outage::ServiceError:
                return refusal(503, mode, false);
            case Outage::Unauthorized:
                return refusal(401, mode, true);
        }
        return Attempt::Failed;
    }

    Attempt poll(const ConfigView& config, std::uint64_t session) override {
        if (std::optional<Attempt> failed = reach(Mode::Poll, session))
            return *failed;
        // A new user's values come from the data loaded (userChanged): no poll needed for them.
        waitForNextPoll(pollingInterval(config), session, std::nullopt);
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
