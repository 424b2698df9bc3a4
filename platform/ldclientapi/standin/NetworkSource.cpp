// The network flag service as a client sees it: an OFREP client over libcurl. Streaming is a bulk
// evaluation, then the service's event stream, with a re-fetch on each change notification and
// after each reconnect; polling is a bulk evaluation every polling interval. Both send the ETag of
// the values they hold, and both print the same lines for the same events as the in-process
// service does, so that the host's log relay meets real failures in the words it knows.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "ofrep/ClientRules.h"
#include "ofrep/EventStream.h"
#include "ofrep/Http.h"
#include "ofrep/Ofrep.h"

#include "ClientThread.h"
#include "Service.h"

namespace ldstandin::detail {

namespace {

namespace http = ofrep::http;
using ofrep::Clock;
using ofrep::errorSummary;
using ofrep::EventStreamReader;
using ofrep::RefetchPacer;
using ofrep::retryAfterDelay;
using ofrep::SilenceWatch;
using ofrep::StreamEvent;

// Bounds on what a service can make a client hold: a bulk answer, and a line or an event of its
// stream.
constexpr std::size_t kLargestAnswer = 8 << 20;
constexpr std::size_t kLargestStreamLine = 1 << 20;
// Longer tokens than these are sent back to no one.
constexpr std::size_t kLongestEcho = 1024;
constexpr std::size_t kLongestTypeShown = 64;
// A streaming client whose service offers no event stream asks for changes this often, as
// client-side providers usually do; waiting for the host's polling interval, which is meant for a
// client that asked to poll, could leave it a day behind.
constexpr Millis kPollWithoutStream{30000};
// How often a streaming client looks at its configuration for a switch to polling.
constexpr Millis kConfigCheck{200};

constexpr const char* kBulkPath = "/ofrep/v1/evaluate/flags";
constexpr const char* kTrustFileVariable = "LDSTANDIN_TRUST_FILE";

// What taking up a bulk answer came to.
enum class Taken {
    Updated,    // new values are the client's
    Unchanged,  // the service said nothing changed
    Stale,      // the answer was for a user the client no longer has
    Ended,      // the connection ended meanwhile (offline, closing)
    Failed,     // no usable answer; logged
};

// Visible ASCII only: a token the service gave that goes back into a header must not smuggle a
// line break into it.
bool echoable(const std::string& token) {
    if (token.empty() || token.size() > kLongestEcho)
        return false;
    for (unsigned char c : token)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// A service's event type, fit for a log line.
std::string shownType(const std::string& type) {
    if (type.size() > kLongestTypeShown || !echoable(type))
        return "(unprintable)";
    return "\"" + type + "\"";
}

std::string withoutTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

class NetworkSource : public ClientThread {
public:
    NetworkSource(LDClient* client, std::string serviceUrl, std::string clientKey)
        QO_REQUIRES(State::mutex)
        : ClientThread(client),
          serviceUrl_(withoutTrailingSlashes(std::move(serviceUrl))),
          origin_(http::originOf(serviceUrl_)),
          authorization_("Authorization: Bearer " + clientKey) {}

private:
    // The transfers of one attempt, on a multi handle of their own that interrupt() can wake.
    // Their connections end with it.
    class Connection {
    public:
        explicit Connection(NetworkSource& source) : source_(source) {
            qo::MutexLock lock(source_.wakeMutex_);
            source_.multi_ = &multi_;
        }
        ~Connection() {
            qo::MutexLock lock(source_.wakeMutex_);
            source_.multi_ = nullptr;
        }
        http::Multi& multi() { return multi_; }

    private:
        NetworkSource& source_;
        http::Multi multi_;
    };

    struct Fetch {
        http::Transfer transfer;
        std::uint64_t generation = 0;  // of the user it was made for
        std::string request;           // the evaluation context sent
    };

    // The SDK thread fetches for the new user as soon as it notices the generation changed.
    void userChanged() override QO_REQUIRES(mutex_) {}

    void interrupt() override QO_EXCLUDES(mutex_) {
        qo::MutexLock lock(wakeMutex_);
        if (multi_)
            multi_->wakeup();
    }

    Attempt stream(std::uint64_t session) override {
        attemptBegins(Mode::Stream);
        const http::ConnectionSettings settings = settingsFor(readConfig());
        Connection connection(*this);
        std::uint64_t fetchedGeneration = 0;
        if (std::optional<Attempt> ended =
                fetchForCurrentUser(connection, settings, session, Mode::Stream, fetchedGeneration))
            return *ended;
        if (eventStream_.empty()) {
            // Without a stream to hear of changes on, the client asks for them now and then.
            log(LD_LOG_INFO, "the service offers no event stream: polling for changes every " +
                                 std::to_string(kPollWithoutStream.count() / 1000) + " s");
            waitForNextPoll(kPollWithoutStream, session, fetchedGeneration);
            return Attempt::Done;
        }
        return listen(connection, settings, session, fetchedGeneration);
    }

    // The event stream, until it ends; re-fetches on its notifications, after it connected, and
    // for a user other than the one of `fetchedGeneration`, whose values the client holds.
    Attempt listen(Connection& connection, const http::ConnectionSettings& settings,
                   std::uint64_t session, std::uint64_t fetchedGeneration) {
        EventStreamReader reader(kLargestStreamLine);
        std::vector<StreamEvent> events;
        bool unreadable = false;
        bool notified = false;
        ofrep::Notification latest;
        SilenceWatch silence(streamSilenceLimit());
        auto sink = [&](std::string_view piece) {
            events.clear();
            if (!reader.read(piece, events)) {
                unreadable = true;
                return false;
            }
            silence.heard(reader.comments(), Clock::now());
            // Kept as it comes, so that a reconnect after any end of the stream resumes from it.
            if (reader.lastEventId() != lastEventId_ && echoable(reader.lastEventId()))
                lastEventId_ = reader.lastEventId();
            for (const StreamEvent& event : events) {
                std::optional<ofrep::Notification> notification =
                    ofrep::readNotification(event.data);
                if (!notification) {
                    log(LD_LOG_DEBUG, "ignoring a stream event that is no change notification");
                } else if (!notification->refetch) {
                    log(LD_LOG_DEBUG,
                        "ignoring a stream event of unknown type " + shownType(notification->type));
                } else {
                    // Notifications that come together are answered by one re-fetch, with the
                    // latest one's metadata.
                    notified = true;
                    latest = std::move(*notification);
                }
            }
            return true;
        };

        std::vector<std::string> headers = {"Accept: text/event-stream", "Cache-Control: no-cache"};
        // The client key is for the service itself; a stream elsewhere carries its own tokens.
        if (http::originOf(eventStream_) == origin_)
            headers.push_back(authorization_);
        if (echoable(lastEventId_))
            headers.push_back("Last-Event-ID: " + lastEventId_);
        http::Transfer stream;
        stream.stream(eventStream_, settings, headers, sink);
        connection.multi().add(stream);

        bool connected = false;
        // A re-fetch is wanted to answer a notification, which may have to wait for its pace, or
        // for something that is no burst, which starts at once.
        bool byNotification = false;
        bool urgent = false;
        RefetchPacer pacer;
        std::unique_ptr<Fetch> refetch;
        Attempt failed = Attempt::Failed;
        while (true) {
            connection.multi().step((urgent || byNotification) && !refetch
                                        ? pacer.untilDue(kConfigCheck)
                                        : kConfigCheck);
            std::uint64_t generation;
            {
                qo::MutexLock lock(mutex_);
                if (connectionEnded(session))
                    return Attempt::Done;
                generation = userGeneration_;
            }
            if (!readConfig().streaming)
                return Attempt::Done;  // switched to polling
            if (!connected && stream.status() == 200) {
                connected = true;
                lastCurlError_ = CURLE_OK;
                attemptAnswered(Mode::Stream);
                // What changed before the stream was there is known only by asking.
                urgent = true;
            }
            if (notified) {
                notified = false;
                if (!byNotification)
                    pacer.notified(Clock::now(), refetch != nullptr);
                byNotification = true;
            }
            if (generation != fetchedGeneration)
                urgent = true;
            if (refetch && refetch->transfer.done()) {
                Taken taken = takeUp(*refetch, session, Mode::Stream, failed);
                spare_ = std::move(refetch);
                if (taken == Taken::Failed)
                    return failed;
                if (taken == Taken::Ended)
                    return Attempt::Done;
                if (taken == Taken::Stale)
                    urgent = true;
            }
            if (stream.done())
                return streamEnded(stream, unreadable, connected);
            if (!refetch && (urgent || (byNotification && pacer.due(Clock::now())))) {
                urgent = false;
                fetchedGeneration = generation;
                pacer.started(Clock::now());
                refetch = startFetch(connection, settings, byNotification ? &latest : nullptr);
                byNotification = false;
            }
            if (Clock::now() - stream.lastActivity() > silence.limit()) {
                log(LD_LOG_INFO, "stream silent for " + std::to_string(silence.limit().count()) +
                                     " seconds, reconnecting");
                return Attempt::Lost;
            }
        }
    }

    Attempt streamEnded(const http::Transfer& stream, bool unreadable, bool connected) {
        if (unreadable) {
            log(LD_LOG_ERROR, "stream line or event larger than " +
                                  std::to_string(kLargestStreamLine) + " bytes, reconnecting");
            return Attempt::Failed;
        }
        if (stream.status() != 0 && stream.status() != 200) {
            Attempt failed = Attempt::Failed;
            refused(stream, Mode::Stream, failed);
            return failed;
        }
        if (stream.result() != CURLE_OK) {
            logCurlError(stream);
            return connected ? Attempt::Lost : Attempt::Failed;
        }
        log(LD_LOG_INFO, "stream closed by the service, reconnecting");
        return Attempt::Lost;
    }

    Attempt poll(const ConfigView& config, std::uint64_t session) override {
        attemptBegins(Mode::Poll);
        std::uint64_t fetchedGeneration = 0;
        {
            const http::ConnectionSettings settings = settingsFor(config);
            Connection connection(*this);
            if (std::optional<Attempt> ended = fetchForCurrentUser(connection, settings, session,
                                                                   Mode::Poll, fetchedGeneration))
                return *ended;
        }  // no connection is held open between polls
        waitForNextPoll(pollingInterval(config), session, fetchedGeneration);
        return Attempt::Done;
    }

    // ---- one bulk evaluation ----

    // Fetches the values until they are taken up for the user that is current when they come,
    // whose generation is then in `generation`; otherwise, how the attempt ends.
    std::optional<Attempt> fetchForCurrentUser(Connection& connection,
                                               const http::ConnectionSettings& settings,
                                               std::uint64_t session, Mode mode,
                                               std::uint64_t& generation) {
        Attempt failed = Attempt::Failed;
        while (true) {
            std::unique_ptr<Fetch> fetch = startFetch(connection, settings, nullptr);
            if (!finish(connection, fetch->transfer, session))
                return Attempt::Done;
            Taken taken = takeUp(*fetch, session, mode, failed);
            if (taken == Taken::Failed)
                return failed;
            if (taken == Taken::Ended)
                return Attempt::Done;
            if (taken != Taken::Stale) {
                generation = fetch->generation;
                return std::nullopt;
            }
        }
    }

    std::unique_ptr<Fetch> startFetch(Connection& connection,
                                      const http::ConnectionSettings& settings,
                                      const ofrep::Notification* trigger) {
        std::unique_ptr<Fetch> fetch = std::move(spare_);
        if (fetch)
            fetch->transfer.rewind();
        else
            fetch = std::make_unique<Fetch>();
        UserView user;
        {
            qo::MutexLock lock(mutex_);
            user = user_;
            fetch->generation = userGeneration_;
        }
        fetch->request = ofrep::evaluationRequest(evaluatedUser(user));
        std::string url = serviceUrl_ + kBulkPath;
        if (trigger) {
            // The notification's metadata lets the service check that it answers with the data
            // the notification was about.
            char separator = '?';
            for (const auto& [name, value] :
                 {std::pair{"flagConfigEtag", &trigger->etag},
                  std::pair{"flagConfigLastModified", &trigger->lastModified}}) {
                if (value->empty() || value->size() > kLongestEcho)
                    continue;
                url += separator + std::string(name) + "=" + http::queryEscaped(*value);
                separator = '&';
            }
        }
        std::vector<std::string> headers = {authorization_, "Content-Type: application/json",
                                            "Accept: application/json"};
        // An ETag stands for the answer to one context: a new user must be evaluated anew.
        if (!etag_.empty() && etagRequest_ == fetch->request)
            headers.push_back("If-None-Match: " + etag_);
        fetch->transfer.request(url, settings, headers, fetch->request, kLargestAnswer);
        connection.multi().add(fetch->transfer);
        return fetch;
    }

    // Runs the connection until `transfer` is done; false when the connection of `session` ended
    // first.
    bool finish(Connection& connection, const http::Transfer& transfer, std::uint64_t session) {
        while (!transfer.done()) {
            connection.multi().step(kConfigCheck);
            qo::MutexLock lock(mutex_);
            if (connectionEnded(session))
                return false;
        }
        return true;
    }

    // Takes up a finished bulk evaluation, logging what went wrong; `failed` then says how the
    // attempt ends.
    Taken takeUp(Fetch& fetch, std::uint64_t session, Mode mode, Attempt& failed) {
        const http::Transfer& transfer = fetch.transfer;
        if (!transfer.cutReason().empty() || transfer.result() == CURLE_FILESIZE_EXCEEDED) {
            lastCurlError_ = CURLE_OK;
            return unreadable("is larger than " + std::to_string(kLargestAnswer) + " bytes", mode,
                              failed);
        }
        // A refusal whose headers came whole is that refusal, even when the connection broke
        // after it: a proxy that answers 407 closes without reading the request's body, and the
        // reset that follows must not hide its answer.
        const bool refusedOutright = transfer.status() >= 400;
        if (transfer.result() != CURLE_OK && !refusedOutright) {
            logCurlError(transfer);
            failed = mode == Mode::Poll ? pollFailed() : Attempt::Failed;
            return Taken::Failed;
        }
        lastCurlError_ = CURLE_OK;
        const long status = transfer.status();
        if (status == 304) {
            if (mode == Mode::Poll)
                attemptAnswered(mode);
            // The ETag went only with the context the values held were evaluated for.
            qo::MutexLock lock(mutex_);
            if (acceptable(session) && fetch.generation == userGeneration_)
                valuesAreCurrent();
            return Taken::Unchanged;
        }
        if (status != 200)
            return refused(transfer, mode, failed);
        std::string error;
        std::optional<ofrep::BulkAnswer> answer =
            ofrep::readBulkAnswer(transfer.body(), serviceUrl_, error);
        if (!answer)
            return unreadable(error, mode, failed);
        if (mode == Mode::Poll)
            attemptAnswered(mode);
        bool firstValues;
        {
            qo::MutexLock lock(mutex_);
            if (!acceptable(session))
                return Taken::Ended;
            if (fetch.generation != userGeneration_)
                return Taken::Stale;
            firstValues = replaceValues(std::move(answer->values));
        }
        etag_ = echoable(transfer.etag()) ? transfer.etag() : "";
        etagRequest_ = fetch.request;
        eventStream_ = std::move(answer->eventStream);
        afterReplace(firstValues);
        return Taken::Updated;
    }

    // An answer other than 200 or 304: the stream's own, or a bulk evaluation's, whose body may
    // say why in OFREP's error form.
    Taken refused(const http::Transfer& transfer, Mode mode, Attempt& failed) {
        const long status = transfer.status();
        // Refused credentials do not get better by asking again, and neither does a context the
        // service cannot evaluate, as long as the client has no values of its own to fall back
        // on: the start-up ends there. A later one (a new user, say) is retried.
        const bool unrecoverable =
            status == 401 || status == 403 || (status == 400 && !initializedOnce());
        if (status >= 300 && status < 400)
            log(LD_LOG_ERROR, "the service answered " + std::to_string(status) +
                                  ", a redirect, which is not followed: give the service's own "
                                  "URL");
        failed = refusal(status, mode, unrecoverable, errorSummary(transfer.body()));
        if (status == 429)
            deferNextAttempt(retryAfterDelay(transfer.retryAfter()));
        return Taken::Failed;
    }

    Taken unreadable(const std::string& what, Mode mode, Attempt& failed) {
        failed = unreadableData("the service's answer " + what, mode);
        return Taken::Failed;
    }

    // curl's own words for a failed transfer. The first failure of a kind reaches the host's log;
    // its repeats are trace output, so that what the relay sees of each further attempt is the
    // same line again, which it throttles.
    void logCurlError(const http::Transfer& transfer) {
        const CURLcode code = transfer.result();
        const std::string text = curl_easy_strerror(code);
        std::string line = "curl error " + std::to_string(code) + ": " + text;
        std::string detail = transfer.errorDetail();
        while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back())))
            detail.pop_back();
        if (!detail.empty() && detail != text)
            line += " (" + detail + ")";
        log(code == lastCurlError_ ? LD_LOG_TRACE : LD_LOG_DEBUG,
            http::scrubbed(std::move(line), proxy_));
        lastCurlError_ = code;
    }

    // ---- settings ----

    // Read for every connection: a setting changed while the client runs applies from the next
    // connection on.
    http::ConnectionSettings settingsFor(const ConfigView& config) {
        http::ConnectionSettings settings;
        settings.verifyPeer = config.verifyPeer;
        settings.certificateAuthority = config.certificateAuthority;
        settings.proxy = config.proxy;
        if (const char* trustFile = std::getenv(kTrustFileVariable))
            settings.trustFile = trustFile;
        settings.lowSpeedWindow = lowSpeedWindow();
        if (settings.proxy != proxy_) {
            // Once per change, so that the attempts' own lines still repeat for the relay.
            log(LD_LOG_DEBUG,
                settings.proxy.empty()
                    ? std::string("connecting without a proxy")
                    : "connecting through proxy " + http::withoutCredentials(settings.proxy));
            proxy_ = settings.proxy;
        }
        return settings;
    }

    const std::string serviceUrl_;
    const std::string origin_;
    const std::string authorization_;  // holds the client key: goes into request headers only

    // interrupt() takes it from the SDK's calls, under the state lock.
    qo::Mutex wakeMutex_ QO_ACQUIRED_AFTER(State::mutex);
    http::Multi* multi_ QO_GUARDED_BY(wakeMutex_) = nullptr;

    // The SDK thread's own.
    // A finished re-fetch whose handle the next one takes over.
    std::unique_ptr<Fetch> spare_;
    std::string etag_;         // of the values held
    std::string etagRequest_;  // the context those values were evaluated for
    std::string eventStream_;  // the stream the last answer offered
    std::string lastEventId_;
    std::string proxy_;  // the proxy of the last connection
    CURLcode lastCurlError_ = CURLE_OK;
};

}  // namespace

std::unique_ptr<FlagSource> makeNetworkSource(LDClient* client, std::string serviceUrl) {
    return std::make_unique<NetworkSource>(client, std::move(serviceUrl),
                                           client->config->clientKey);
}

}  // namespace ldstandin::detail
