/*
 * Makes blocking HTTP requests through libcurl, and reads server-sent-event streams on a
 * background thread. httpRequest drives one easy handle to its end while callbacks fill the
 * response it returns. An SseReader runs its transfer on its own thread, where callbacks cut the
 * incoming bytes into blocks and queue them, and callers take them off in order of arrival. Both
 * sides share the reader's state under mutex_, and changed_ wakes the waiters when data, the end
 * of the headers or the end of the stream comes.
 */
#include "support/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace qotest {

namespace {

// Runs before a handle is made, on whichever thread comes first; call_once makes the others wait
// until libcurl is set up.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips the line ending that libcurl leaves on a header line as well as the space after the
// colon: " text/html\r\n" gives "text/html", and a value of nothing but spaces gives "".
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    return text.substr(start);
}

// Returning fewer bytes than were handed in would make libcurl abort the transfer with a write
// error.
size_t appendBody(char* data, size_t size, size_t count, void* context) {
    static_cast<std::string*>(context)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, the status line and the closing blank line included;
// those normally hold no colon and add nothing.
size_t collectHeader(char* data, size_t size, size_t count, void* context) {
    auto* response = static_cast<HttpResponse*>(context);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0)
        response->headers.clear();  // a 100 Continue came first; only the final answer counts
    // The first colon splits, so a value may hold more of them, as the time in a Date header does.
    std::size_t colon = line.find(':');
    if (colon != std::string::npos)
        response->headers[lower(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    return size * count;
}

// libcurl copies the strings but not the list: the caller frees it, and not before the transfer is
// over. No headers give nullptr.
curl_slist* headerList(const std::vector<std::string>& headers) {
    curl_slist* list = nullptr;
    for (const std::string& header : headers)
        list = curl_slist_append(list, header.c_str());
    return list;
}

// Takes the text of a block without the blank line that ended it. "id: 7\ndata: a\ndata: b" gives
// the id "7" and the data "a\nb"; a repeated id or event keeps the last value, and unknown fields
// are dropped.
SseBlock parseBlock(const std::string& text) {
    SseBlock block;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty()) {
            std::size_t colon = line.find(':');
            // Without a colon the count is npos, so the whole line becomes the field name, with an
            // empty value.
            std::string field = line.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            // One space belongs to the separator; further ones are part of the value.
            if (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            // A line that starts with a colon is a comment: ": ping" is kept as "ping".
            if (field.empty())
                block.comments.push_back(value);
            else if (field == "id")
                block.id = value;
            else if (field == "event")
                block.event = value;
            else if (field == "data")
                block.data += (block.data.empty() ? "" : "\n") + value;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return block;
}

}  // namespace

// The name must already be in lower case, as collectHeader stores it. A missing header and an
// empty one both give "".
std::string HttpResponse::header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? "" : found->second;
}

// Blocks until the answer is complete, the transfer fails or the timeout passes. A failure shows
// in curlCode, and status stays 0 when no answer came at all.
HttpResponse httpRequest(const HttpRequest& request) {
    initCurl();
    HttpResponse response;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMillis);
    // Goes straight to the host, even when the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Named outright, so that a GET with a body stays a GET.
    if (request.method != "GET" || !request.body.empty())
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // An empty POST still sets its body, so that a length of 0 is sent. libcurl keeps only the
    // pointer, so request.body must last until the transfer ends; the explicit size lets it hold
    // NUL bytes.
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    if (!request.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    curl_slist* headers = headerList(request.headers);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    CURLcode code = curl_easy_perform(curl);
    response.curlCode = static_cast<int>(code);
    response.curlError = curl_easy_strerror(code);
    // Has to be read before the cleanup below, which frees the handle that holds it.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

HttpResponse httpPost(const std::string& url, const std::string& body,
                      std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    // Filled by position, so the values must follow the order of HttpRequest's fields: the last
    // two are no CA file and 30 seconds.
    return httpRequest({"POST", url, body, std::move(headers), "", 30000});
}

// libcurl's callbacks into a reader; they run on the reader's thread.
struct SseCallbacks {
    // A chunk can end anywhere, so partial_ keeps the tail until its blank line comes. After the
    // chunks "data: a\n" and "\ndata: b", one block is queued and "data: b" waits; a tail left at
    // the end of the stream is never queued.
    static size_t body(char* data, size_t size, size_t count, void* context) {
        auto* reader = static_cast<SseReader*>(context);
        std::lock_guard<std::mutex> lock(reader->mutex_);
        reader->partial_.append(data, size * count);
        std::size_t end;
        while ((end = reader->partial_.find("\n\n")) != std::string::npos) {
            reader->blocks_.push_back(parseBlock(reader->partial_.substr(0, end)));
            reader->partial_.erase(0, end + 2);
        }
        reader->changed_.notify_all();
        return size * count;
    }
    static size_t header(char* data, size_t size, size_t count, void* context) {
        auto* reader = static_cast<SseReader*>(context);
        std::string line(data, size * count);
        std::lock_guard<std::mutex> lock(reader->mutex_);
        // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
        if (line.rfind("HTTP/", 0) == 0 && line.size() > 12)
            reader->status_ = std::atol(line.substr(line.find(' ') + 1, 3).c_str());
        // The blank line closes the headers. status_ is already stored by then, so a waiter that
        // sees headersDone_ finds it set.
        if (line == "\r\n" || line == "\n") {
            reader->headersDone_ = true;
            reader->changed_.notify_all();
        }
        return size * count;
    }
};

SseReader::SseReader(const std::string& url, std::vector<std::string> headers, std::string caFile) {
    initCurl();
    // Made before the thread starts, because run() reads multi_ without the lock and the
    // destructor needs it for the wake-up.
    multi_ = curl_multi_init();
    thread_ = std::thread(
        [this, url, headers = std::move(headers), caFile = std::move(caFile)]() mutable {
            run(url, std::move(headers), std::move(caFile));
        });
}

// The order matters: stop_ is set before the wake-up so that run() finds it, and the multi handle
// is freed only after the join, when run() no longer uses it.
SseReader::~SseReader() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// The thread's whole life: sets up the transfer, drives it until it ends or stop_ is set, frees
// what it made and then reports the end.
void SseReader::run(const std::string& url, std::vector<std::string> headers, std::string caFile) {
    CURLM* multi = static_cast<CURLM*>(multi_);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Only connecting is limited; a total timeout would cut off a stream that is meant to stay
    // open.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    headers.push_back("Accept: text/event-stream");
    curl_slist* list = headerList(headers);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, SseCallbacks::body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, SseCallbacks::header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_multi_add_handle(multi, curl);

    int result = CURLE_OK;
    for (;;) {
        int running = 0;
        // The callbacks run inside this call and lock mutex_, so it must not be held here or the
        // thread would deadlock with itself.
        curl_multi_perform(multi, &running);
        // No running transfer means that it finished or failed; its result comes as a message from
        // the multi handle.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                break;
        }
        // Returns on socket activity, on the destructor's wake-up or after a second at most. A
        // wake-up sent before the wait begins is kept and ends it at once.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
            break;
    }
    curl_multi_remove_handle(multi, curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);
    std::lock_guard<std::mutex> lock(mutex_);
    // Set together with the result under one lock, so whoever sees ended_ also sees the final
    // curlCode_.
    ended_ = true;
    curlCode_ = result;
    changed_.notify_all();
}

long SseReader::waitForStatus(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, patience, [this] { return headersDone_ || ended_; });
    return headersDone_ ? status_ : 0;
}

// Blocks queued before the end are still handed out after it; nothing is returned only when the
// queue is empty.
std::optional<SseBlock> SseReader::nextBlock(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, patience, [this] { return !blocks_.empty() || ended_; });
    if (blocks_.empty())
        return std::nullopt;
    SseBlock block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
}

std::optional<SseBlock> SseReader::nextEvent(std::chrono::milliseconds patience) {
    // One deadline covers all the blocks skipped: with a patience of 1000 ms, a comment that comes
    // after 400 ms leaves 600 ms for the next block.
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast rounds towards zero, so a deadline passed by less than a millisecond still gets
        // one look at the queue.
        if (left.count() < 0)
            return std::nullopt;
        auto block = nextBlock(left);
        if (!block || block->isEvent())
            return block;
    }
}

bool SseReader::waitForEnd(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return ended_; });
}

// Also 0 while the stream is running, so wait for the end before relying on it.
int SseReader::curlCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return curlCode_;
}

// Counts comment-only blocks too, but not the unfinished text in partial_.
std::size_t SseReader::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
}

}  // namespace qotest
