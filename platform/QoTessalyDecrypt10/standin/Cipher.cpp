// The stand-in's key cipher, on libsodium: XChaCha20-Poly1305, so that the built-in keys are
// stored enciphered, decrypt for real, and anything that is not this cipher's own text (another
// secret's, a tampered or a truncated one) fails authentication and is refused, as the host's
// decryption would refuse it.
//
// Cipher text: a frame of 128 bytes as 171 characters of unpadded standard base64, the size the
// host's enciphered keys have.
//   nonce (24) | sealed message (88) | tag (16)
// The message is the key's length (1 byte) and the key, zero-padded, so that every key up to 87
// bytes gives a frame of the same size. A label of the format is authenticated with it without
// taking room in the frame: a text sealed for another format or purpose does not open as a key.
// The nonce is a keyed hash of the message: enciphering is reproducible, so the build settings
// made with qo-encipher stay the same from one run to the next, and a nonce repeats only for the
// same key.

#include <sodium.h>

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

constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kMessageSize = 88;
constexpr std::size_t kMaxPlainSize = kMessageSize - 1;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kSealedAt = kNonceSize;
constexpr std::size_t kCipherSize = kSealedAt + kMessageSize + kTagSize;
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
// Authenticated, never stored. Its last byte counts the formats, so that a text of another one
// fails to open even where it has this one's size.
constexpr unsigned char kFormatLabel[] = {'Q', 'o', 'K', 'e', 'y', 3};

static_assert(kCipherSize == 128 && sodium_base64_ENCODED_LEN(kCipherSize, kBase64) == 171 + 1,
              "the frame is 128 bytes, 171 characters and a NUL in base64");
static_assert(kMaxPlainSize <= 0xff, "the key's length fits its one byte");

// Two keys are drawn from the build's secret, one for sealing and one for the nonce's hash, so
// that the cipher key serves the cipher alone.
constexpr char kKeyContext[crypto_kdf_CONTEXTBYTES + 1] = "QoKeyEnc";
constexpr std::uint64_t kCipherKeyId = 1;
constexpr std::uint64_t kNonceKeyId = 2;

// Bytes that are wiped when they go out of scope, on every way out: keys and plain messages.
template <std::size_t N>
struct Wiped {
    std::array<unsigned char, N> bytes{};

    Wiped() = default;
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

    unsigned char* data() { return bytes.data(); }
    const unsigned char* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
};

using Key = Wiped<crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;
using Message = Wiped<kMessageSize>;
using Block = std::array<unsigned char, kCipherSize>;

static_assert(crypto_kdf_KEYBYTES == crypto_generichash_BYTES, "the master key is a plain hash");
static_assert(kNonceSize >= crypto_generichash_BYTES_MIN &&
                  kNonceSize <= crypto_generichash_BYTES_MAX,
              "the nonce is a hash of the plain key");

std::atomic<bool> g_fails{false};
std::atomic<int> g_calls{0};

// The keys of one secret.
struct Keys {
    Key cipher;
    Key nonce;

    explicit Keys(const std::string& secret) {
        Wiped<crypto_kdf_KEYBYTES> master;
        crypto_generichash(master.data(), master.size(),
                           reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                           nullptr, 0);
        crypto_kdf_derive_from_key(cipher.data(), cipher.size(), kCipherKeyId, kKeyContext,
                                   master.data());
        crypto_kdf_derive_from_key(nonce.data(), nonce.size(), kNonceKeyId, kKeyContext,
                                   master.data());
    }
};

// libsodium must be initialized once before its first use; that is safe from any thread.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string encipherUnder(const std::string& plain, const std::string& secret) {
    if (plain.size() > kMaxPlainSize || !sodiumReady()) {
        return std::string();
    }
    const Keys keys(secret);
    Message message;
    message.bytes[0] = static_cast<unsigned char>(plain.size());
    std::memcpy(message.data() + 1, plain.data(), plain.size());

    Block block{};
    crypto_generichash(block.data(), kNonceSize, message.data(), message.size(), keys.nonce.data(),
                       keys.nonce.size());
    crypto_aead_xchacha20poly1305_ietf_encrypt(block.data() + kSealedAt, nullptr, message.data(),
                                               message.size(), kFormatLabel, sizeof kFormatLabel,
                                               nullptr, block.data(), keys.cipher.data());

    std::string text(sodium_base64_ENCODED_LEN(kCipherSize, kBase64), '\0');
    sodium_bin2base64(text.data(), text.size(), block.data(), block.size(), kBase64);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

bool decryptUnder(const std::string& enciphered, const std::string& secret, std::string& plain) {
    if (!sodiumReady()) {
        return false;
    }
    // Only the one canonical spelling decodes: the standard alphabet, no padding, nothing around
    // it and no stray low bits in the last character.
    Block block{};
    std::size_t size = 0;
    if (sodium_base642bin(block.data(), block.size(), enciphered.data(), enciphered.size(), nullptr,
                          &size, nullptr, kBase64) != 0 ||
        size != kCipherSize) {
        return false;
    }
    const Keys keys(secret);
    Message message;
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            message.data(), &opened, nullptr, block.data() + kSealedAt, kMessageSize + kTagSize,
            kFormatLabel, sizeof kFormatLabel, block.data(), keys.cipher.data()) != 0 ||
        opened != kMessageSize) {
        return false;
    }
    // Authentic frames are ours, so their length is in range and their padding is zero; checking
    // costs nothing and keeps a frame from meaning more than one key.
    const std::size_t length = message.bytes[0];
    if (length > kMaxPlainSize) {
        return false;
    }
    for (std::size_t at = 1 + length; at < kMessageSize; ++at) {
        if (message.bytes[at] != 0) {
            return false;
        }
    }
    plain.assign(reinterpret_cast<const char*>(message.data() + 1), length);
    return true;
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
