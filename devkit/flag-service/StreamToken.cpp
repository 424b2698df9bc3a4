#include "StreamToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace flagservice {

namespace {

long long secondsOf(StreamTokens::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return out;
}

// The decimal expiry of a token, or -1 when it is not one.
long long readExpiry(std::string_view text) {
    if (text.empty() || text.size() > 18)
        return -1;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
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

std::string StreamTokens::make(std::string_view path, Clock::time_point now) const {
    const long long slot = kSlot.count();
    const long long expiry = secondsOf(now) / slot * slot + kLifetime.count();
    Mac code = mac(path, expiry);
    return std::to_string(expiry) + '.' + hex(code.data(), code.size());
}

bool StreamTokens::accepts(std::string_view token, std::string_view path,
                           Clock::time_point now) const {
    std::size_t dot = token.find('.');
    if (dot == std::string_view::npos)
        return false;
    const long long expiry = readExpiry(token.substr(0, dot));
    if (expiry < 0 || secondsOf(now) >= expiry)
        return false;
    Mac code = mac(path, expiry);
    std::string expected = hex(code.data(), code.size());
    std::string_view offered = token.substr(dot + 1);
    return offered.size() == expected.size() &&
           CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) == 0;
}

}  // namespace flagservice
