#pragma once

// A small OFREP service on a free loopback port, for the network client's tests: it evaluates a
// flag data document for each request's context, answers If-None-Match with 304, offers an event
// stream that announces each change, and records what it was asked. A test can replace either
// endpoint's answer to make the service misbehave, and can wait for the requests it expects.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class DataSink;
class Request;
class Response;
class Server;
}  // namespace httplib

namespace qotest {

struct RecordedRequest {
    std::string method;
    std::string path;  // as the request named it: the whole URL when it came as to a proxy
    std::map<std::string, std::string> query;
    std::string authorization;
    std::string ifNoneMatch;
    std::string lastEventId;
    std::string proxyAuthorization;
    nlohmann::json body;  // null when none or not JSON
};

class OfrepTestServer {
public:
    // Writes a stream's bytes; false once the client is gone or the server is stopping.
    using Write = std::function<bool(const std::string&)>;
    // Answers one bulk evaluation in place of the service.
    using BulkAnswer = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Runs one event stream in place of the service's; the stream ends when it returns.
    using StreamAnswer = std::function<void(const Write&)>;

    // Options for making it: a certificate and key make it an HTTPS server.
    struct Tls {
        std::string certFile;
        std::string keyFile;
    };

    explicit OfrepTestServer(const nlohmann::json& data, const Tls& tls = {});
    // Stops streams and the server, waiting for both.
    ~OfrepTestServer();
    OfrepTestServer(const OfrepTestServer&) = delete;
    OfrepTestServer& operator=(const OfrepTestServer&) = delete;

    bool running() const { return port_ > 0; }
    // "http://127.0.0.1:PORT" (https for a TLS server).
    std::string url() const;
    int port() const { return port_; }

    // New data: the ETag changes and every open stream hears of it.
    void setData(const nlohmann::json& data);
    // A notification on every open stream, without a change of data.
    void notify(const std::string& eventText);
    // Ends every open stream; later ones run as before.
    void dropStreams();

    // The eventStreams of the bulk answers (null: a stream at url() + "/events", the default;
    // absent from the answer when it is an empty array).
    void setEventStreams(const nlohmann::json& streams);
    // nullptr: the service's own answer again.
    void setBulkAnswer(BulkAnswer answer);
    void setStreamAnswer(StreamAnswer answer);
    // Answers 401 to any request whose Authorization is not "Bearer <key>" (none set: any).
    void requireKey(const std::string& key);

    // Waits up to `period`; false when the server is stopping (for replaced answers that take
    // their time).
    bool pause(std::chrono::milliseconds period) const;

    std::vector<RecordedRequest> requests() const;
    std::size_t bulkRequests() const;
    std::size_t streamRequests() const;
    std::size_t notModifiedAnswers() const;
    // Streams that are open right now.
    std::size_t openStreams() const;
    // Waits until `ready` holds for the requests so far (checked at each request and each change
    // of the open streams); false when the patience ran out first.
    bool waitFor(const std::function<bool(const OfrepTestServer&)>& ready,
                 std::chrono::milliseconds patience = std::chrono::seconds(60)) const;

private:
    void handleBulk(const httplib::Request& request, httplib::Response& response);
    void handleStream(const httplib::Request& request, httplib::Response& response);
    void record(const httplib::Request& request);
    bool authorized(const httplib::Request& request);
    // Runs a stream whose state was taken when it was asked for: its drop generation and the
    // first event it owes.
    void runStream(const StreamAnswer& custom, std::uint64_t generation, std::size_t next,
                   const Write& write);
    // The service's own stream: events from number `next` on, until dropStreams moves the stream
    // generation on from `generation`.
    void serveStream(const Write& write, std::uint64_t generation, std::size_t next);
    // Counts a change of anything waitFor may be waiting on, and wakes the waiters.
    void touch();

    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    bool tls_ = false;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t changes_ = 0;
    nlohmann::json data_;
    std::uint64_t version_ = 1;
    std::uint64_t streamGeneration_ = 0;  // dropStreams moves it on
    std::vector<std::string> events_;     // every notification so far
    nlohmann::json eventStreams_;
    BulkAnswer bulkAnswer_;
    StreamAnswer streamAnswer_;
    std::string requiredKey_;
    std::vector<RecordedRequest> requests_;
    std::size_t bulk_ = 0;
    std::size_t streams_ = 0;
    std::size_t notModified_ = 0;
    std::size_t open_ = 0;
};

}  // namespace qotest
