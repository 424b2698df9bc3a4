// The stand-in's key cipher. It is a keyed mixing construction, NOT real cryptography: it exists so
// that the built-in keys are stored enciphered, decrypt for real, and so that anything that is not
// this cipher's own text is refused, as the host's decryption would.
//
// Cipher text: 128 bytes as 171 characters of unpadded standard base64.
//   magic (4) | nonce (12) | length (1) | body (95) | tag (16)
// The body is the plain key, zero-padded to 95 bytes, XOR a keystream drawn from the secret and the
// nonce; the tag covers every byte before it. The nonce comes from the plain key and the secret,
// so enciphering is reproducible.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "QoTessalyDecrypt10/Standin.h"
#include "QoTessalyDecrypt10/TessalyDecrypt.h"

#ifndef QO_STANDIN_CIPHER_SECRET
#error "QO_STANDIN_CIPHER_SECRET must be defined by the build"
#endif

namespace Qo {

namespace {

constexpr std::size_t kMagicSize = 4;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kBodySize = 95;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kLengthAt = kMagicSize + kNonceSize;
constexpr std::size_t kBodyAt = kLengthAt + 1;
constexpr std::size_t kTagAt = kBodyAt + kBodySize;
constexpr std::size_t kCipherSize = kTagAt + kTagSize;        // 128
constexpr std::size_t kTextSize = (kCipherSize * 4 + 2) / 3;  // 171
constexpr unsigned char kMagic[kMagicSize] = {'Q', 'o', 'K', 1};

using Block = std::array<unsigned char, kCipherSize>;

std::atomic<bool> g_fails{false};
std::atomic<int> g_calls{0};

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A keyed digest of `data` under one of several domains, so keystream, nonce and tag never share
// an input.
std::uint64_t digest(const std::string& secret, std::uint64_t domain, const unsigned char* data,
                     std::size_t size) {
    std::uint64_t h = mix(domain);
    for (unsigned char c : secret) {
        h = mix(h ^ c);
    }
    h = mix(h ^ secret.size());
    for (std::size_t i = 0; i < size; ++i) {
        h = mix(h ^ (static_cast<std::uint64_t>(data[i]) | (i << 8)));
    }
    return mix(h ^ size);
}

enum Domain : std::uint64_t { kNonce = 1, kStream = 2, kTagLow = 3, kTagHigh = 4 };

void putWord(unsigned char* out, std::uint64_t word, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<unsigned char>(word >> (8 * i));
    }
}

void applyKeystream(const std::string& secret, Block& block) {
    const unsigned char* nonce = block.data() + kMagicSize;
    const std::uint64_t seed = digest(secret, kStream, nonce, kNonceSize);
    for (std::size_t at = 0; at < kBodySize; at += 8) {
        unsigned char stream[8];
        putWord(stream, mix(seed ^ mix(at)), 8);
        for (std::size_t k = 0; k < 8 && at + k < kBodySize; ++k) {
            block[kBodyAt + at + k] ^= stream[k];
        }
    }
}

void computeTag(const std::string& secret, const Block& block, unsigned char* tag) {
    putWord(tag, digest(secret, kTagLow, block.data(), kTagAt), 8);
    putWord(tag + 8, digest(secret, kTagHigh, block.data(), kTagAt), 8);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::string encode(const Block& block) {
    std::string text;
    text.reserve(kTextSize);
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char byte : block) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text.push_back(kAlphabet[(bits >> count) & 0x3F]);
        }
    }
    if (count > 0) {
        text.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    }
    return text;
}

// Only the one canonical spelling decodes: exact length, the standard alphabet, no padding and no
// stray low bits in the last character.
bool decode(const std::string& text, Block& block) {
    if (text.size() != kTextSize) {
        return false;
    }
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t out = 0;
    for (char c : text) {
        const int value = sextet(c);
        if (value < 0) {
            return false;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            block[out++] = static_cast<unsigned char>(bits >> count);
        }
    }
    return out == kCipherSize && (bits & ((1u << count) - 1)) == 0;
}

bool sameTag(const unsigned char* a, const unsigned char* b) {
    unsigned char difference = 0;
    for (std::size_t i = 0; i < kTagSize; ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::string encipherUnder(const std::string& plain, const std::string& secret) {
    if (plain.size() > kBodySize) {
        return std::string();
    }
    Block block{};
    std::memcpy(block.data(), kMagic, kMagicSize);
    const auto* plainBytes = reinterpret_cast<const unsigned char*>(plain.data());
    putWord(block.data() + kMagicSize, digest(secret, kNonce, plainBytes, plain.size()), 8);
    putWord(block.data() + kMagicSize + 8,
            mix(digest(secret, kNonce, plainBytes, plain.size()) ^ 0x5A), 4);
    block[kLengthAt] = static_cast<unsigned char>(plain.size());
    std::memcpy(block.data() + kBodyAt, plain.data(), plain.size());
    applyKeystream(secret, block);
    computeTag(secret, block, block.data() + kTagAt);
    return encode(block);
}

bool decryptUnder(const std::string& enciphered, const std::string& secret, std::string& plain) {
    Block block{};
    if (!decode(enciphered, block) || std::memcmp(block.data(), kMagic, kMagicSize) != 0) {
        return false;
    }
    unsigned char tag[kTagSize];
    computeTag(secret, block, tag);
    if (!sameTag(tag, block.data() + kTagAt)) {
        return false;
    }
    const std::size_t length = block[kLengthAt];
    if (length > kBodySize) {
        return false;
    }
    applyKeystream(secret, block);
    bool padded = true;
    for (std::size_t i = length; i < kBodySize; ++i) {
        padded = padded && block[kBodyAt + i] == 0;
    }
    if (padded) {
        plain.assign(reinterpret_cast<const char*>(block.data() + kBodyAt), length);
    }
    // Leave no copy of the plain key behind in this frame.
    volatile unsigned char* wipe = block.data();
    for (std::size_t i = 0; i < kCipherSize; ++i) {
        wipe[i] = 0;
    }
    return padded;
}

const std::string& buildSecret() {
    static const std::string* const secret = new std::string(QO_STANDIN_CIPHER_SECRET);
    return *secret;
}

}  // namespace

bool TessalyDecrypt::decrypt(const std::string& enciphered, std::string& plain) {
    g_calls.fetch_add(1);
    if (g_fails.load()) {
        return false;
    }
    try {
        return decryptUnder(enciphered, buildSecret(), plain);
    } catch (...) {
        return false;
    }
}

namespace standin {

std::string encipher(const std::string& plain) {
    return encipherUnder(plain, buildSecret());
}

std::string encipherWithSecret(const std::string& plain, const std::string& secret) {
    return encipherUnder(plain, secret);
}

void setDecryptionFails(bool fails) {
    g_fails.store(fails);
}

int decryptCalls() {
    return g_calls.load();
}

}  // namespace standin

}  // namespace Qo
