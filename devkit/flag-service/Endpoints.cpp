#include "Endpoints.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "AdminGuard.h"
#include "Console.h"
#include "EntityTag.h"
#include "Log.h"
#include "RequestTarget.h"
#include "flagdata/Json.h"
#include "ofrep/Evaluation.h"

namespace flagservice {

namespace net = boost::asio;

namespace {

constexpr std::string_view kEventsPath = "/ofrep/v1/events";
constexpr std::string_view kBulkPath = "/ofrep/v1/evaluate/flags";
constexpr std::string_view kSinglePrefix = "/ofrep/v1/evaluate/flags/";
constexpr std::string_view kAdminFlagsPrefix = "/admin/flags/";
constexpr std::string_view kTokenParameter = "token";
constexpr std::size_t kLongestPrefix = 256;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool validUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// The path a reverse proxy serves the service under, as it tells in X-Forwarded-Prefix, so that
// the stream the answer names is reached through the proxy too; empty when it tells none. Only the
// client that sent it is told it back, and only as plain path characters, so that it can neither
// name another host ("//host") nor climb out of the proxy's path.
std::string forwardedPrefix(const Request& request) {
    auto given = request["X-Forwarded-Prefix"];
    std::string_view prefix(given.data(), given.size());
    while (!prefix.empty() && prefix.back() == '/')
        prefix.remove_suffix(1);
    if (prefix.empty() || prefix.size() > kLongestPrefix || prefix.front() != '/' ||
        prefix.find("//") != std::string_view::npos || prefix.find("/.") != std::string_view::npos)
        return {};
    for (unsigned char c : prefix)
        if (!std::isalnum(c) && c != '/' && c != '-' && c != '.' && c != '_' && c != '~')
            return {};
    return std::string(prefix);
}

// Each Endpoints gets a number no other had, so that a thread's view made for one is never taken
// for another's.
std::uint64_t newViewId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

Action notModified(unsigned version, const std::string& tag) {
    Action action = reply(version, 304, nullptr);
    action.response.set(http::field::etag, tag);
    return action;
}

Action fullAnswer(unsigned version, const std::string& tag, const Published& now,
                  const std::string& stream, const flagdata::User& user) {
    Action action = reply(version, 200, nullptr);
    action.response.set(http::field::content_type, "application/json");
    action.response.set(http::field::etag, tag);
    action.response.body() =
        flagdata::dumpJson(ofrep::evaluateAll(*now.data.compiled, user, stream));
    return action;
}

Action preparedAnswer(std::shared_ptr<const PreparedAnswer> prepared) {
    Action action;
    action.prepared = std::move(prepared);
    return action;
}
}  // namespace

Action notAllowed(unsigned version, const char* allow) {
    Action action = reply(version, 405, {{"errorDetails", std::string("use ") + allow}});
    action.response.set(http::field::allow, allow);
    return action;
}

Action reply(unsigned version, int status, const json& body) {
    Action action;
    action.response.version(version);
    action.response.result(static_cast<unsigned>(status));
    action.response.set(http::field::server, kServerName);
    if (!body.is_null()) {
        action.response.set(http::field::content_type, "application/json");
        action.response.body() = flagdata::dumpJson(body);
    }
    return action;
}

// What one thread keeps of the endpoints: the published version it last saw, and its answers at
// that version. Threads keep their own, so that a request that was answered before takes no lock
// and touches nothing another thread writes.
struct Endpoints::ThreadView {
    std::uint64_t id = 0;
    std::shared_ptr<const Published> published;
    AnswerCache answers;
    // The change stream's token is the same for every answer of a slot: made once a slot on each
    // thread, not once a request. -1: none made yet.
    long long tokenExpiry = -1;
    std::string token;
};

Endpoints::Endpoints(const Options& options, FlagStore& store)
    : store_(store),
      keys_(options.clientKeys),
      cors_(options.corsOrigins),
      heartbeat_(options.heartbeatMillis),
      viewId_(newViewId()) {
    changes_.setListener([this] { statusChanged(); });
}

std::shared_ptr<const Published> Endpoints::sharedPublished() {
    qo::MutexLock lock(publishedMutex_);
    if (!published_ || published_->data.version != store_.version())
        published_ = publish(store_.snapshot());
    return published_;
}

Endpoints::ThreadView& Endpoints::threadView() {
    thread_local ThreadView view;
    const std::uint64_t id = viewId_;
    if (view.id != id || !view.published || view.published->data.version != store_.version()) {
        view.published = sharedPublished();
        view.answers.clear();
        // Another Endpoints has another secret.
        view.tokenExpiry = -1;
        view.id = id;
    }
    return view;
}

const std::shared_ptr<const Published>& Endpoints::published() {
    return threadView().published;
}

void Endpoints::dataChanged() {
    // Made here, once, rather than by the first stream to ask on each thread.
    sharedPublished();
    // One handler for each thread's streams: a post to a sleeping thread wakes it, and a wake-up
    // for each of ten thousand streams took longer than writing to them.
    for (auto& thread : connections_.threads())
        net::post(thread->executor(), [thread] {
            std::vector<std::shared_ptr<ChangeStream>> streams;
            thread->appendLive(streams);
            for (const auto& stream : streams)
                stream->dataChanged();
        });
}

Action Endpoints::route(const Request& request, const std::string& peerAddress,
                        std::uint64_t arrival) {
    auto [path, query] =
        splitTarget(std::string_view(request.target().data(), request.target().size()));
    unsigned version = request.version();

    if (startsWith(path, "/admin/"))
        return admin(request, path, peerAddress);
    if (path == "/console" || startsWith(path, "/console/")) {
        if (auto refused = adminRefusal(request, peerAddress))
            return std::move(*refused);
        return consoleFile(request, path);
    }
    // For whatever watches the service (an orchestrator, a load balancer): no key, no outage.
    // Serving once it answers at all; ready once it has flag data, which it has from its start.
    if (path == "/healthz" || path == "/readyz") {
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return notAllowed(version, "GET, HEAD");
        if (path == "/healthz")
            return reply(version, 200, {{"status", "serving"}});
        return reply(version, 200, {{"status", "ready"}, {"version", store_.version()}});
    }
    bool events = path == kEventsPath;
    if (!events && path != kBulkPath && !startsWith(path, kSinglePrefix))
        return reply(version, 404, {{"errorDetails", "no such endpoint"}});
    Action action = serveOfrep(request, path, query, arrival);
    cors_.decorate(request, action.response);
    return action;
}

Action Endpoints::serveOfrep(const Request& request, std::string_view path, std::string_view query,
                             std::uint64_t arrival) {
    unsigned version = request.version();
    bool events = path == kEventsPath;
    // A browser asks before it sends a key, and whatever outage is staged: a page is to meet the
    // outage on its request itself, not as a refusal of the browser's.
    if (cors_.isPreflight(request)) {
        Action action = reply(version, 204, nullptr);
        cors_.preflight(action.response);
        return action;
    }

    Outage staged = outage();
    if (staged.mode == Outage::Mode::Drop)
        return Action{Action::Kind::Drop, {}, 0, nullptr};
    if (staged.mode == Outage::Mode::Hang)
        return Action{Action::Kind::Hold, {}, 0, nullptr};
    if (staged.mode == Outage::Mode::Status) {
        Action action =
            reply(version, staged.status, {{"errorDetails", "the service is staging an outage"}});
        if (staged.retryAfter)
            action.response.set(http::field::retry_after, std::to_string(*staged.retryAfter));
        return action;
    }

    if (!authorized(request, events, query)) {
        Action action = reply(
            version, 401,
            {{"errorDetails", events ? "open the stream the bulk answer names, or send a valid "
                                       "client key as \"Authorization: Bearer KEY\" or "
                                       "\"X-API-Key: KEY\""
                                     : "send a valid client key as \"Authorization: "
                                       "Bearer KEY\" or \"X-API-Key: KEY\""}});
        action.response.set(http::field::www_authenticate, "Bearer");
        return action;
    }

    if (events) {
        if (request.method() != http::verb::get)
            return notAllowed(version, "GET");
        if (version < 11)
            return reply(version, 400, {{"errorDetails", "the change stream needs HTTP/1.1"}});
        Action action = reply(version, 200, nullptr);
        action.kind = Action::Kind::Stream;
        action.since = streamSince(request, query, arrival);
        return action;
    }
    if (request.method() != http::verb::post)
        return notAllowed(version, "POST");
    return evaluate(request, path);
}

Action Endpoints::routeOverCapacity(const Request& request, const std::string& peerAddress) {
    auto path =
        splitTarget(std::string_view(request.target().data(), request.target().size())).path;
    if (startsWith(path, "/admin/")) {
        Action action = admin(request, path, peerAddress);
        // A console stream would keep a reserved descriptor for as long as it is open.
        if (action.kind == Action::Kind::Reply)
            return action;
    }
    Action action = reply(request.version(), 503,
                          {{"errorDetails",
                            "the service has as many connections open as it can serve; try again "
                            "shortly"}});
    action.response.set(http::field::retry_after, "1");
    return action;
}

// The key as a bearer token, or in the X-API-Key header, as OFREP describes both; for the change
// stream, also the token its URL carries, which is all a page's EventSource can send.
bool Endpoints::authorized(const Request& request, bool events, std::string_view query) const {
    auto authorization = request[http::field::authorization];
    if (keys_.accepts(std::string_view(authorization.data(), authorization.size())))
        return true;
    auto apiKey = request["X-API-Key"];
    if (!apiKey.empty() && keys_.acceptsApiKey(std::string_view(apiKey.data(), apiKey.size())))
        return true;
    if (!events)
        return false;
    std::optional<std::string_view> token = queryParameter(query, kTokenParameter);
    return token && streamTokens_.accepts(*token, kEventsPath);
}

Action Endpoints::evaluate(const Request& request, std::string_view path) {
    unsigned version = request.version();
    std::optional<std::string> key;
    if (startsWith(path, kSinglePrefix)) {
        std::string_view raw = path.substr(kSinglePrefix.size());
        key = percentDecode(raw);
        if (!key)
            return reply(version, 400,
                         {{"key", std::string(raw)},
                          {"errorCode", "PARSE_ERROR"},
                          {"errorDetails", "the flag key in the path has a malformed %-escape"}});
    }
    if (!key)
        return evaluateBulk(request);
    flagdata::User user;
    if (auto error = ofrep::readUser(request.body(), user))
        return reply(version, 400, ofrep::contextErrorBody(*error, key));
    ofrep::Evaluated evaluated = ofrep::evaluateOne(*published()->data.compiled, *key, user);
    return reply(version, evaluated.status, evaluated.body);
}

// The tag comes before the answer: an unchanged poll is answered from the tag alone, and an
// answer this thread composed before for the same body and stream is sent again as it was.
Action Endpoints::evaluateBulk(const Request& request) {
    const unsigned version = request.version();
    ThreadView& view = threadView();
    const Published& now = *view.published;
    // The stream is named by the version these answers come from: a client that connects to it
    // after the data changed again hears about that change at once, however late it connects.
    std::string stream = forwardedPrefix(request) + std::string(kEventsPath) +
                         "?since=" + std::to_string(now.data.version);
    if (!keys_.acceptsAll()) {
        const StreamTokens::Clock::time_point clock = StreamTokens::Clock::now();
        const long long expiry = StreamTokens::expiryOf(clock);
        if (view.tokenExpiry != expiry) {
            view.token = streamTokens_.make(kEventsPath, clock);
            view.tokenExpiry = expiry;
        }
        stream += "&" + std::string(kTokenParameter) + "=" + view.token;
    }
    // Besides the data and the user, the answer is a function of the stream it names alone.
    const std::string seed = now.tagSeed + '\0' + stream;
    auto header = request[http::field::if_none_match];
    const std::string_view ifNoneMatch(header.data(), header.size());
    auto unchanged = [&](const std::string& tag) {
        return !ifNoneMatch.empty() && noneMatchHits(ifNoneMatch, tag);
    };
    const std::string& body = request.body();
    // Prepared answers are HTTP/1.1's, and without CORS headers, which depend on the page's
    // origin; the rare HTTP/1.0 client and the pages get one composed for them.
    const bool keep = version == 11 && body.size() <= AnswerCache::kMaxBody && !cors_.enabled();

    AnswerCache::Entry* entry = keep ? view.answers.find(body, stream) : nullptr;
    flagdata::User user;
    bool read = false;
    if (!entry) {
        if (auto error = ofrep::readUser(body, user))
            return reply(version, 400, ofrep::contextErrorBody(*error, std::nullopt));
        read = true;
        std::string tag = answerTag(seed, user);
        if (!keep) {
            if (unchanged(tag))
                return notModified(version, tag);
            return fullAnswer(version, tag, now, stream, user);
        }
        entry = &view.answers.take(body, stream, std::move(tag));
    }
    if (unchanged(entry->tag)) {
        if (!entry->notModified)
            entry->notModified = prepare(std::move(notModified(version, entry->tag).response));
        return preparedAnswer(entry->notModified);
    }
    if (!entry->full) {
        // A body kept without its full answer was read when it was kept; it reads the same.
        if (!read)
            ofrep::readUser(body, user);
        entry->full =
            prepare(std::move(fullAnswer(version, entry->tag, now, stream, user).response));
    }
    return preparedAnswer(entry->full);
}

std::uint64_t Endpoints::streamSince(const Request& request, std::string_view query,
                                     std::uint64_t arrival) const {
    auto parse = [](std::string_view text) { return decimalNumber(text, 19); };
    // The last event the client saw is the most recent thing it knows; the URL's version is what
    // its last evaluation came from.
    auto lastEventId = request["Last-Event-ID"];
    if (auto seen = parse(std::string_view(lastEventId.data(), lastEventId.size())))
        return *seen;
    if (auto given = queryParameter(query, "since"))
        if (auto since = parse(*given))
            return *since;
    return arrival;
}

Action Endpoints::admin(const Request& request, std::string_view path, const std::string& peer) {
    unsigned version = request.version();
    if (auto refused = adminRefusal(request, peer))
        return std::move(*refused);
    if (auto console = consoleRoute(*this, request, path))
        return std::move(*console);
    if (path == "/admin/outage") {
        if (request.method() != http::verb::post)
            return notAllowed(version, "POST");
        return setOutage(request);
    }
    if (!startsWith(path, kAdminFlagsPrefix))
        return reply(version, 404, {{"errorDetails", "no such endpoint"}});
    auto key = percentDecode(path.substr(kAdminFlagsPrefix.size()));
    if (!key || key->empty() || !validUtf8(*key))
        return reply(version, 400,
                     {{"errorDetails",
                       "the flag key in the path is empty, has a malformed "
                       "%-escape or is not UTF-8"}});
    if (request.method() == http::verb::put) {
        std::string error;
        auto definition = flagDefinition(request.body(), error);
        if (!definition)
            return reply(version, 400, {{"errorDetails", error}});
        // The same check as a data file's: a definition the evaluator cannot use is refused
        // whole, and the flags stay as they were.
        std::vector<flagdata::Refusal> refused;
        flagdata::compile(json{{*key, *definition}}, &refused);
        if (!refused.empty())
            return reply(version, 400, {{"key", *key}, {"errorDetails", refused.front().reason}});
        std::uint64_t before = store_.version();
        std::uint64_t now = store_.put(*key, std::move(*definition));
        if (now != before)
            changes_.record({Change::Source::Admin, WallClock::now(), {*key}, now, ""});
        return reply(version, 200, {{"key", *key}, {"version", now}});
    }
    if (request.method() == http::verb::delete_) {
        std::uint64_t now = 0;
        if (!store_.erase(*key, now))
            return reply(version, 404,
                         {{"key", *key}, {"errorDetails", "there is no flag '" + *key + "'"}});
        changes_.record({Change::Source::Admin, WallClock::now(), {*key}, now, ""});
        return reply(version, 200, {{"key", *key}, {"version", now}});
    }
    return notAllowed(version, "PUT, DELETE");
}

Action Endpoints::setOutage(const Request& request) {
    unsigned version = request.version();
    std::string error;
    auto staged = readOutage(request.body(), error);
    if (!staged)
        return reply(version, 400, {{"errorDetails", error}});
    {
        qo::MutexLock lock(outageMutex_);
        outage_ = *staged;
        hung_.store(staged->mode == Outage::Mode::Hang, std::memory_order_relaxed);
    }
    logEvent("outage: " + flagdata::dumpJson(describe(*staged)));
    for (const auto& connection : connections_.all())
        connection->outageChanged();
    return reply(version, 200, describe(*staged));
}

}  // namespace flagservice
