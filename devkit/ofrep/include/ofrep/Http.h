#pragma once

// libcurl for the network source: one HTTP exchange (a request whose answer is read whole, or an
// event stream handed on as it arrives) with the connection settings of the configuration, and a
// multi handle that drives several at once and that another thread can wake.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace ofrep::http {

// How a connection is made, read from the configuration when it is made.
struct ConnectionSettings {
    bool verifyPeer = true;
    // A certificate-authority file that replaces the trusted store; empty: the system's store.
    std::string certificateAuthority;
    // A PEM file trusted beside the system's store (not beside certificateAuthority); empty: none.
    std::string trustFile;
    // The proxy URL; empty: none, whatever the environment says.
    std::string proxy;
    // A request slower than kLowSpeedBytesPerSecond for this long is cut (curl error 28).
    std::chrono::seconds lowSpeedWindow{10};
};

// Below this a request's answer counts as stalled. Far below any real answer's speed.
constexpr long kLowSpeedBytesPerSecond = 100;

// The proxy URL without its user name and password, fit for a log line.
std::string withoutCredentials(const std::string& proxy);
// `text` with the proxy's user name and password blanked out.
std::string scrubbed(std::string text, const std::string& proxy);

// Scheme, host and port of `url` (with the scheme's default port filled in); empty when it is no
// URL.
std::string originOf(const std::string& url);
// `reference` resolved against `base`: an absolute URL is taken as it is, a path replaces the
// base's. Empty when either is unusable.
std::string resolve(const std::string& base, const std::string& reference);
// `text` encoded for a query parameter.
std::string queryEscaped(const std::string& text);

class Multi;

class Transfer {
public:
    // Called with each piece of a stream's body as it arrives; false stops the transfer.
    using Sink = std::function<bool(std::string_view)>;

    Transfer();
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // False when curl could not make a handle.
    bool usable() const { return easy_ != nullptr; }

    // Makes a finished transfer ready for another exchange. The handle keeps what curl learnt on
    // it, so the next exchange on a connection that is still open starts at once.
    void rewind();
    // A POST of `body` whose answer is kept, up to `bodyLimit` bytes.
    void request(const std::string& url, const ConnectionSettings& settings,
                 const std::vector<std::string>& headers, const std::string& body,
                 std::size_t bodyLimit);
    // A GET whose successful answer goes to `sink` as it arrives, for as long as it lasts. An
    // answer other than 200 is not read.
    void stream(const std::string& url, const ConnectionSettings& settings,
                const std::vector<std::string>& headers, Sink sink);

    bool done() const { return done_; }
    // curl's result once done; CURLE_OK when the exchange completed.
    CURLcode result() const { return result_; }
    // The final answer's status, once its headers arrived; 0 before or without one.
    long status() const { return headersComplete_ ? status_ : 0; }
    const std::string& body() const { return body_; }
    // A header of the final answer, empty when absent or too long to be of use.
    const std::string& etag() const { return etag_; }
    const std::string& retryAfter() const { return retryAfter_; }
    // Why this side cut the transfer short (a limit); empty when it did not.
    const std::string& cutReason() const { return cutReason_; }
    // curl's own detail of a failure, possibly empty.
    std::string errorDetail() const { return errorBuffer_; }
    // When the last byte of the body arrived (or the transfer began).
    std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }

private:
    friend class Multi;

    void prepare(const std::string& url, const ConnectionSettings& settings,
                 const std::vector<std::string>& headers);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

    CURL* easy_ = nullptr;
    Multi* owner_ = nullptr;  // the multi handle it was added to, while it is there
    curl_slist* headerList_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};

    std::size_t bodyLimit_ = 0;
    Sink sink_;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    long status_ = 0;
    bool headersComplete_ = false;
    std::string body_;
    std::string etag_;
    std::string retryAfter_;
    std::string cutReason_;
    std::chrono::steady_clock::time_point lastActivity_;
};

// Drives transfers together on the thread that owns it; wakeup() may come from any thread.
class Multi {
public:
    Multi();
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    bool usable() const { return multi_ != nullptr; }
    // The transfer runs from the next step on, until it is done or destroyed; false when curl
    // refused it (it is then done, with curl's error).
    bool add(Transfer& transfer);
    // Moves every transfer on, waiting up to `timeout` for the network when none finished.
    void step(std::chrono::milliseconds timeout);
    // Ends the current or next wait of step() at once.
    void wakeup();

private:
    friend class Transfer;

    void perform(bool& finished);
    void detach(Transfer& transfer);

    CURLM* multi_ = nullptr;
    std::vector<Transfer*> attached_;
};

}  // namespace ofrep::http
