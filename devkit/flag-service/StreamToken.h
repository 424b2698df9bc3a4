#pragma once

// The credential a change stream's URL carries. A page's EventSource cannot send a header, so the
// bulk answer names its stream with a token in the query instead; the client key itself must
// never go there, as URLs end up in histories, proxy logs and Referer headers. A token is an HMAC,
// under a secret drawn at start and never shown, over the stream's path and the time it stops
// being good for opening a stream: it opens that stream alone, only for a few minutes, and
// nothing survives a restart.

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace flagservice {

class StreamTokens {
public:
    using Clock = std::chrono::system_clock;

    // Tokens are made for a whole slot of this length, so that the bulk answers of one slot are
    // the same bytes and keep their entity tag: a poller gets 304s, and a new token once a slot.
    static constexpr std::chrono::seconds kSlot{60};
    // How long after its slot began a token still opens a stream. A token that a 304 confirmed
    // is good for at least kLifetime - kSlot after that.
    static constexpr std::chrono::seconds kLifetime{300};

    // With a secret of its own, drawn from OpenSSL's random generator.
    StreamTokens();
    // Overwrites the secret.
    ~StreamTokens();
    StreamTokens(const StreamTokens&) = delete;
    StreamTokens& operator=(const StreamTokens&) = delete;

    // The expiry of the tokens made in the slot of `now`: two times with the same expiry get the
    // same token for a path.
    static long long expiryOf(Clock::time_point now);
    // "EXPIRY.MAC" for `path`, the same for every call in the slot of `now`.
    std::string make(std::string_view path, Clock::time_point now = Clock::now()) const;
    // Whether `token` was made here for `path` and is still good at `now`.
    bool accepts(std::string_view token, std::string_view path,
                 Clock::time_point now = Clock::now()) const;

private:
    using Mac = std::array<unsigned char, 32>;
    Mac mac(std::string_view path, long long expiry) const;

    std::array<unsigned char, 32> secret_{};
};

}  // namespace flagservice
