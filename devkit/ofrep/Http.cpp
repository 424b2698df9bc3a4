// libcurl handles for the network source. Every option that decides where a connection goes or
// whom it trusts is set here, from the connection settings, for each transfer anew.

#include "ofrep/Http.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>

namespace ofrep::http {

namespace {

// Headers longer than this are no ETag or Retry-After of ours: they are ignored.
constexpr std::size_t kLongestKeptHeader = 1024;
constexpr long kConnectTimeoutSeconds = 10;
// However fast an answer trickles in, a request ends within this.
constexpr long kLongestRequestSeconds = 60;

void initializeCurl() {
    static std::once_flag done;
    std::call_once(done, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(std::string_view text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A parsed URL, released on every way out.
class Url {
public:
    Url() : handle_(curl_url()) {}
    ~Url() { curl_url_cleanup(handle_); }
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;

    bool set(const std::string& url, unsigned flags = 0) {
        return handle_ && curl_url_set(handle_, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
    }
    void clear(CURLUPart part) {
        if (handle_)
            curl_url_set(handle_, part, nullptr, 0);
    }
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        if (!handle_ || curl_url_get(handle_, part, &text, flags) != CURLUE_OK || !text)
            return {};
        std::string copy(text);
        curl_free(text);
        return copy;
    }

private:
    CURLU* handle_;
};

bool isWebScheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https";
}

}  // namespace

std::string withoutCredentials(const std::string& proxy) {
    Url url;
    if (!url.set(proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME))
        return "(a proxy setting that is no URL)";
    url.clear(CURLUPART_USER);
    url.clear(CURLUPART_PASSWORD);
    url.clear(CURLUPART_OPTIONS);
    return url.get(CURLUPART_URL);
}

std::string scrubbed(std::string text, const std::string& proxy) {
    if (proxy.empty())
        return text;
    Url url;
    if (!url.set(proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME))
        return text;
    std::vector<std::string> secrets;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
            std::string secret = url.get(part, flags);
            if (!secret.empty())
                secrets.push_back(secret);
        }
    }
    // The longest first, so that a name inside a password leaves no part of the password behind.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

std::string originOf(const std::string& url) {
    Url parsed;
    if (!parsed.set(url))
        return {};
    std::string scheme = lowercase(parsed.get(CURLUPART_SCHEME));
    std::string host = lowercase(parsed.get(CURLUPART_HOST));
    std::string port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!isWebScheme(scheme) || host.empty())
        return {};
    return scheme + "://" + host + ":" + port;
}

std::string resolve(const std::string& base, const std::string& reference) {
    Url url;
    // Setting a relative reference on a handle that holds a URL resolves it against that URL.
    if (!url.set(base) || !url.set(reference))
        return {};
    if (!isWebScheme(lowercase(url.get(CURLUPART_SCHEME))))
        return {};
    return url.get(CURLUPART_URL);
}

std::string queryEscaped(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped)
        return {};
    std::string copy(escaped);
    curl_free(escaped);
    return copy;
}

// ---- Transfer -----------------------------------------------------------------------------------

Transfer::Transfer() : lastActivity_(std::chrono::steady_clock::now()) {
    initializeCurl();
    easy_ = curl_easy_init();
}

Transfer::~Transfer() {
    if (owner_)
        owner_->detach(*this);
    if (easy_)
        curl_easy_cleanup(easy_);
    curl_slist_free_all(headerList_);
}

void Transfer::rewind() {
    if (owner_)
        owner_->detach(*this);
    if (easy_)
        curl_easy_reset(easy_);
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
    errorBuffer_[0] = '\0';
    bodyLimit_ = 0;
    sink_ = nullptr;
    done_ = false;
    result_ = CURLE_OK;
    status_ = 0;
    headersComplete_ = false;
    body_.clear();
    etag_.clear();
    retryAfter_.clear();
    cutReason_.clear();
    lastActivity_ = std::chrono::steady_clock::now();
}

void Transfer::prepare(const std::string& url, const ConnectionSettings& settings,
                       const std::vector<std::string>& headers) {
    if (!easy_)
        return;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    // Signals would reach other threads of the host's.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    // An event stream's URL comes from the service: it may name nothing but a web address, and a
    // redirect is a failed answer, never followed.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    const long verify = settings.verifyPeer ? 1L : 0L;
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, settings.verifyPeer ? 2L : 0L);
    // The trusted store is read anew for every connection, so that a change of the files counts
    // from the next one on.
    curl_easy_setopt(easy_, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (!settings.certificateAuthority.empty()) {
        curl_easy_setopt(easy_, CURLOPT_CAINFO, settings.certificateAuthority.c_str());
    } else if (!settings.trustFile.empty()) {
        // A CA file replaces curl's default store; the extra file is meant to add to it. So the
        // two are handed over as one bundle.
        std::string extra = readFile(settings.trustFile);
        if (!extra.empty()) {
            std::string bundle;
            char* systemStore = nullptr;
            if (curl_easy_getinfo(easy_, CURLINFO_CAINFO, &systemStore) == CURLE_OK && systemStore)
                bundle = readFile(systemStore);
            bundle.append("\n").append(extra);
            curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
            curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
        }
    }

    // An empty proxy also overrides the proxy variables of the environment.
    curl_easy_setopt(easy_, CURLOPT_PROXY, settings.proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    if (!settings.proxy.empty() && lowercase(url.substr(0, 6)) == "https:")
        curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Our headers (the client key among them) go to the service only, never to the proxy in a
    // CONNECT; and the proxy's own answer to the CONNECT is not taken for the service's.
    curl_easy_setopt(easy_, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    for (const std::string& header : headers)
        if (curl_slist* grown = curl_slist_append(headerList_, header.c_str()))
            headerList_ = grown;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
}

void Transfer::request(const std::string& url, const ConnectionSettings& settings,
                       const std::vector<std::string>& headers, const std::string& body,
                       std::size_t bodyLimit) {
    prepare(url, settings, headers);
    bodyLimit_ = bodyLimit;
    if (!easy_)
        return;
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodyLimit));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    const long window = static_cast<long>(settings.lowSpeedWindow.count());
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, window);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, std::max(kLongestRequestSeconds, 3 * window));
}

void Transfer::stream(const std::string& url, const ConnectionSettings& settings,
                      const std::vector<std::string>& headers, Sink sink) {
    prepare(url, settings, headers);
    sink_ = std::move(sink);
    if (easy_)
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    t.lastActivity_ = std::chrono::steady_clock::now();
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins (after an interim one): only the final answer's headers count.
        t.headersComplete_ = false;
        t.etag_.clear();
        t.retryAfter_.clear();
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
        t.status_ = status;
        t.headersComplete_ = status >= 200;
        return length;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    std::string name = lowercase(std::string(line.substr(0, colon)));
    std::string value = trimmed(line.substr(colon + 1));
    if (value.size() > kLongestKeptHeader)
        return length;
    if (name == "etag")
        t.etag_ = std::move(value);
    else if (name == "retry-after")
        t.retryAfter_ = std::move(value);
    return length;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    t.lastActivity_ = std::chrono::steady_clock::now();
    if (t.sink_) {
        // Only a stream that was opened is read; the body of a refusal is of no use.
        if (t.status() != 200)
            return 0;
        return t.sink_(std::string_view(data, length)) ? length : 0;
    }
    if (t.body_.size() + length > t.bodyLimit_) {
        t.cutReason_ = "is larger than " + std::to_string(t.bodyLimit_) + " bytes";
        return 0;
    }
    t.body_.append(data, length);
    return length;
}

// ---- Multi --------------------------------------------------------------------------------------

Multi::Multi() {
    initializeCurl();
    multi_ = curl_multi_init();
}

Multi::~Multi() {
    for (Transfer* transfer : attached_) {
        curl_multi_remove_handle(multi_, transfer->easy_);
        transfer->owner_ = nullptr;
    }
    if (multi_)
        curl_multi_cleanup(multi_);
}

bool Multi::add(Transfer& transfer) {
    if (!multi_ || !transfer.easy_ || curl_multi_add_handle(multi_, transfer.easy_) != CURLM_OK) {
        transfer.done_ = true;
        transfer.result_ = CURLE_FAILED_INIT;
        return false;
    }
    transfer.owner_ = this;
    transfer.lastActivity_ = std::chrono::steady_clock::now();
    attached_.push_back(&transfer);
    return true;
}

void Multi::detach(Transfer& transfer) {
    curl_multi_remove_handle(multi_, transfer.easy_);
    attached_.erase(std::remove(attached_.begin(), attached_.end(), &transfer), attached_.end());
    transfer.owner_ = nullptr;
}

void Multi::perform(bool& finished) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (!transfer)
            continue;
        transfer->done_ = true;
        transfer->result_ = message->data.result;
        if (!transfer->headersComplete_) {
            // An answer without a body ends without the write callback: its status is read here.
            long status = 0;
            curl_easy_getinfo(transfer->easy_, CURLINFO_RESPONSE_CODE, &status);
            transfer->status_ = status;
            transfer->headersComplete_ = status >= 200 && message->data.result == CURLE_OK;
        }
        finished = true;
    }
}

void Multi::step(std::chrono::milliseconds timeout) {
    if (!multi_)
        return;
    bool finished = false;
    perform(finished);
    if (finished)
        return;
    int wait = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 60000));
    curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    perform(finished);
}

void Multi::wakeup() {
    if (multi_)
        curl_multi_wakeup(multi_);
}

}  // namespace ofrep::http
