#include "StreamToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "Hex.h"
#include "RequestTarget.h"

namespace flagservice {

namespace {

long long secondsOf(StreamTokens::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

StreamTokens::StreamTokens() {
    // Without randomness there is no secret, and a service that guessed one would hand out
    // forgeable credentials.
    if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1)
        throw std::runtime_error("no random bytes for the stream tokens' secret");
}

StreamTokens::~StreamTokens() {
    OPENSSL_cleanse(secret_.data(), secret_.size());
}

StreamTokens::Mac StreamTokens::mac(std::string_view path, long long expiry) const {
    // The expiry first and a separator the decimal expiry cannot hold: no other pair of path and
    // expiry gives the same message.
    std::string message = std::to_string(expiry) + '\n' + std::string(path);
    Mac out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
         &length);
    return out;
}

long long StreamTokens::expiryOf(Clock::time_point now) {
    const long long slot = kSlot.count();
    return secondsOf(now) / slot * slot + kLifetime.count();
}

std::string StreamTokens::make(std::string_view path, Clock::time_point now) const {
    const long long expiry = expiryOf(now);
    Mac code = mac(path, expiry);
    return std::to_string(expiry) + '.' + lowerHex(code.data(), code.size());
}

bool StreamTokens::accepts(std::string_view token, std::string_view path,
                           Clock::time_point now) const {
    std::size_t dot = token.find('.');
    if (dot == std::string_view::npos)
        return false;
    const std::optional<std::uint64_t> parsed = decimalNumber(token.substr(0, dot), 18);
    if (!parsed)
        return false;
    const long long expiry = static_cast<long long>(*parsed);  // 18 digits fit
    if (secondsOf(now) >= expiry)
        return false;
    Mac code = mac(path, expiry);
    std::string expected = lowerHex(code.data(), code.size());
    std::string_view offered = token.substr(dot + 1);
    return offered.size() == expected.size() &&
           CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) == 0;
}

}  // namespace flagservice
