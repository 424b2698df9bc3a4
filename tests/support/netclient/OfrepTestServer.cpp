#include "support/netclient/OfrepTestServer.h"

#include <httplib.h>

#include "flagdata/Evaluator.h"

namespace qotest {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Often enough that a stream whose client left ends soon, freeing its server thread.
constexpr auto kHeartbeat = 50ms;

flagdata::User userOf(const json& context) {
    flagdata::User user;
    user.custom = json::object();
    if (!context.is_object())
        return user;
    for (const auto& [name, value] : context.items()) {
        if (name == "targetingKey" && value.is_string())
            user.key = value.get<std::string>();
        else if (name == "email" && value.is_string())
            user.email = value.get<std::string>();
        else if (name == "country" && value.is_string())
            user.country = value.get<std::string>();
        else if (name == "anonymous" && value.is_boolean())
            user.anonymous = value.get<bool>();
        else
            user.custom[name] = value;
    }
    return user;
}

}  // namespace

OfrepTestServer::OfrepTestServer(const json& data, const Tls& tls) : data_(data) {
    if (!tls.certFile.empty()) {
        server_ = std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str());
        tls_ = true;
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid())
        return;
    // Idle keep-alive connections of a client that went away must not hold up the stop.
    server_->set_keep_alive_timeout(1);
    // A request through a proxy names the whole URL: the routes take that form too.
    server_->Post(R"((?:http://[^/]+)?/ofrep/v1/evaluate/flags)",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      handleBulk(request, response);
                  });
    server_->Get(R"((?:http://[^/]+)?/events)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     handleStream(request, response);
                 });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        port_ = 0;
        return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop that comes before the server runs is lost, and its thread would wait in accept for
    // good: the server is not handed out before it runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OfrepTestServer::~OfrepTestServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    touch();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void OfrepTestServer::touch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++changes_;
    }
    changed_.notify_all();
}

std::string OfrepTestServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void OfrepTestServer::setData(const json& data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data_ = data;
        ++version_;
        json event = {{"type", "refetchEvaluation"},
                      {"etag", "\"v" + std::to_string(version_) + "\""}};
        events_.push_back("id: " + std::to_string(version_) +
                          "\nevent: message\ndata: " + event.dump() + "\n\n");
    }
    touch();
}

void OfrepTestServer::notify(const std::string& eventText) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(eventText);
    }
    touch();
}

void OfrepTestServer::dropStreams() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++streamGeneration_;
    }
    touch();
}

void OfrepTestServer::setEventStreams(const json& streams) {
    std::lock_guard<std::mutex> lock(mutex_);
    eventStreams_ = streams;
}

void OfrepTestServer::setBulkAnswer(BulkAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    bulkAnswer_ = std::move(answer);
}

void OfrepTestServer::setStreamAnswer(StreamAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    streamAnswer_ = std::move(answer);
}

void OfrepTestServer::requireKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    requiredKey_ = key;
}

bool OfrepTestServer::pause(std::chrono::milliseconds period) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, period, [&] { return stopping_; });
}

std::vector<RecordedRequest> OfrepTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t OfrepTestServer::bulkRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bulk_;
}

std::size_t OfrepTestServer::streamRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

std::size_t OfrepTestServer::notModifiedAnswers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notModified_;
}

std::size_t OfrepTestServer::openStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool OfrepTestServer::waitFor(const std::function<bool(const OfrepTestServer&)>& ready,
                              std::chrono::milliseconds patience) const {
    // `ready` reads through the locking accessors, so it is asked without the lock; a change
    // between asking and waiting still ends the wait, because every change counts.
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = changes_;
        }
        if (ready(*this))
            return true;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; }))
            return false;
    }
}

void OfrepTestServer::record(const httplib::Request& request) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    for (const auto& [name, value] : request.params)
        recorded.query[name] = value;
    recorded.authorization = request.get_header_value("Authorization");
    recorded.ifNoneMatch = request.get_header_value("If-None-Match");
    recorded.lastEventId = request.get_header_value("Last-Event-ID");
    recorded.proxyAuthorization = request.get_header_value("Proxy-Authorization");
    if (!request.body.empty())
        recorded.body = json::parse(request.body, nullptr, false);
    if (recorded.body.is_discarded())
        recorded.body = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(recorded));
}

bool OfrepTestServer::authorized(const httplib::Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requiredKey_.empty() ||
           request.get_header_value("Authorization") == "Bearer " + requiredKey_;
}

void OfrepTestServer::handleBulk(const httplib::Request& request, httplib::Response& response) {
    record(request);
    BulkAnswer custom;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++bulk_;
        custom = bulkAnswer_;
    }
    touch();
    if (!authorized(request)) {
        response.status = 401;
        return;
    }
    if (custom) {
        custom(request, response);
        return;
    }
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("context")) {
        response.status = 400;
        response.set_content(R"({"errorCode":"INVALID_CONTEXT"})", "application/json");
        return;
    }
    json flags;
    std::string etag;
    json streams;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flags = data_.value("flags", json::object());
        etag = "\"v" + std::to_string(version_) + "\"";
        streams = eventStreams_;
    }
    if (streams.is_null())
        streams = json::array({{{"type", "sse"}, {"url", url() + "/events"}}});
    response.set_header("ETag", etag);
    if (request.get_header_value("If-None-Match") == etag) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++notModified_;
        }
        touch();
        response.status = 304;
        return;
    }
    json list = json::array();
    for (const auto& [key, value] : flagdata::evaluate(flags, userOf(body["context"])))
        list.push_back({{"key", key}, {"value", value}, {"reason", "STATIC"}});
    json answer = {{"flags", list}};
    if (!streams.empty())
        answer["eventStreams"] = streams;
    response.set_content(answer.dump(), "application/json");
}

void OfrepTestServer::handleStream(const httplib::Request& request, httplib::Response& response) {
    record(request);
    StreamAnswer custom;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++streams_;
        custom = streamAnswer_;
    }
    touch();
    if (!authorized(request)) {
        response.status = 401;
        return;
    }
    // The state the stream starts from is taken before its headers go out: the client may hear
    // the status, and a test may see the re-fetch that follows it answered and make a change,
    // before the server thread comes to the content.
    std::uint64_t generation;
    std::size_t next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = streamGeneration_;
        next = events_.size();
    }
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, custom, generation, next](std::size_t, httplib::DataSink& sink) {
            runStream(custom, generation, next, [&sink](const std::string& text) {
                return sink.write(text.data(), text.size());
            });
            sink.done();
            return true;
        });
}

void OfrepTestServer::runStream(const StreamAnswer& custom, std::uint64_t generation,
                                std::size_t next, const Write& write) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++open_;
    }
    touch();
    if (custom)
        custom(write);
    else
        serveStream(write, generation, next);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --open_;
    }
    touch();
}

void OfrepTestServer::serveStream(const Write& write, std::uint64_t generation, std::size_t next) {
    if (!write(": connected\n\n"))
        return;
    while (true) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, kHeartbeat, [&] {
                return stopping_ || generation != streamGeneration_ || next < events_.size();
            });
            if (stopping_ || generation != streamGeneration_)
                return;
            if (next < events_.size())
                text = events_[next++];
        }
        if (!write(text.empty() ? ":\n\n" : text))
            return;
    }
}

}  // namespace qotest
