#pragma once

// A small libcurl client for network tests: one request at a time, and a server-sent-event
// reader on a thread of its own that a test can wait on without sleeping.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qotest {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    std::string caFile;                // trust this CA instead of the system's
    long timeoutMillis = 30000;
};

struct HttpResponse {
    int curlCode = 0;       // CURLcode; 0 when an answer came
    std::string curlError;  // curl's text for curlCode
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; the last of each
    std::string body;

    std::string header(const std::string& lowerName) const;
};

HttpResponse httpRequest(const HttpRequest& request);
// POST `body` with a JSON content type.
HttpResponse httpPost(const std::string& url, const std::string& body,
                      std::vector<std::string> headers = {});

// One block of a change stream: an event (id, event, data) or a comment-only block.
struct SseBlock {
    std::string id;
    std::string event;
    std::string data;
    std::vector<std::string> comments;
    bool isEvent() const { return !data.empty() || !event.empty() || !id.empty(); }
};

// Reads a server-sent-event stream until it ends or the reader is destroyed.
class SseReader {
public:
    explicit SseReader(const std::string& url, std::vector<std::string> headers = {},
                       std::string caFile = "");
    ~SseReader();
    SseReader(const SseReader&) = delete;
    SseReader& operator=(const SseReader&) = delete;

    // The response status once the headers came (0 when the stream failed or the patience ran
    // out first).
    long waitForStatus(std::chrono::milliseconds patience = std::chrono::seconds(30));
    // The next block, comments included; nothing when the stream ended or the patience ran out.
    std::optional<SseBlock> nextBlock(
        std::chrono::milliseconds patience = std::chrono::seconds(30));
    // The next event, skipping comment-only blocks.
    std::optional<SseBlock> nextEvent(
        std::chrono::milliseconds patience = std::chrono::seconds(30));
    // Waits for the end of the stream: true when it ended within the patience.
    bool waitForEnd(std::chrono::milliseconds patience = std::chrono::seconds(30));
    // After the end: curl's result (0 for a stream the server ended cleanly).
    int curlCode() const;
    // Blocks not read yet.
    std::size_t pending() const;

private:
    struct Transfer;
    void run(const std::string& url, std::vector<std::string> headers, std::string caFile);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SseBlock> blocks_;
    std::string partial_;
    long status_ = 0;
    bool headersDone_ = false;
    bool ended_ = false;
    int curlCode_ = 0;
    bool stop_ = false;
    void* multi_ = nullptr;  // CURLM*, for waking the transfer up to stop it
    std::thread thread_;

    friend struct SseCallbacks;
};

}  // namespace qotest
