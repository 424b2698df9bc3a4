#include "Access.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "HeaderValue.h"

namespace flagservice {

namespace {

// All of a file, read with plain reads so that a pipe (`--client-key-file <(...)`) serves as well
// as a file; false with errno set. The bytes are keys: no memory freed here still holds them.
bool readSecretFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.reserve(4096);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        std::size_t need = out.size() + static_cast<std::size_t>(got);
        if (need > out.capacity()) {
            // A string that grows by itself frees its old bytes as they are.
            std::string larger;
            larger.reserve(2 * need);
            larger.append(out);
            OPENSSL_cleanse(out.data(), out.size());
            out.swap(larger);
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    int saved = errno;
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    errno = saved;
    return got == 0;
}

// The keys of a key file: one a line, blanks (and the \r of a CRLF file) around it dropped; blank
// lines and lines whose first non-blank is '#' hold none.
void addKeys(std::string_view text, std::vector<std::string>& keys) {
    constexpr std::string_view kBlanks = " \t\r";
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t first = line.find_first_not_of(kBlanks);
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        keys.emplace_back(line.substr(first, line.find_last_not_of(kBlanks) + 1 - first));
    }
}

}  // namespace

bool isLoopback(const std::string& address) {
    boost::system::error_code error;
    auto parsed = boost::asio::ip::make_address(address, error);
    if (error)
        return false;
    if (parsed.is_v4())
        return parsed.to_v4().is_loopback();
    auto v6 = parsed.to_v6();
    if (v6.is_loopback())
        return true;
    return v6.is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

ClientKeys::ClientKeys(const std::vector<std::string>& keys) {
    for (const std::string& key : keys)
        digests_.push_back(digest(key));
}

ClientKeys::Digest ClientKeys::digest(std::string_view text) {
    Digest out{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

bool ClientKeys::accepts(std::string_view authorization) const {
    if (acceptsAll())
        return true;
    authorization = trimOptionalWhitespace(authorization);
    constexpr std::string_view kScheme = "bearer";
    if (authorization.size() <= kScheme.size())
        return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i])
            return false;
    if (authorization[kScheme.size()] != ' ')
        return false;
    return known(trimOptionalWhitespace(authorization.substr(kScheme.size() + 1)));
}

bool ClientKeys::acceptsApiKey(std::string_view apiKey) const {
    return acceptsAll() || known(trimOptionalWhitespace(apiKey));
}

bool ClientKeys::known(std::string_view token) const {
    if (token.empty())
        return false;
    // Digests of equal length, compared in constant time, and every key compared: neither the
    // length of a key nor which one matched shows in how long the answer takes.
    Digest offered = digest(token);
    bool match = false;
    for (const Digest& known : digests_)
        match |= CRYPTO_memcmp(known.data(), offered.data(), known.size()) == 0;
    return match;
}

bool readClientKeyFiles(Options& options, std::string& error) {
    for (const std::string& path : options.clientKeyFiles) {
        std::string text;
        if (!readSecretFile(path, text)) {
            error = "cannot read the client key file " + path + ": " + std::strerror(errno);
            return false;
        }
        std::size_t before = options.clientKeys.size();
        addKeys(text, options.clientKeys);
        OPENSSL_cleanse(text.data(), text.size());
        if (options.clientKeys.size() == before) {
            error = "the client key file " + path + " holds no key";
            return false;
        }
    }
    return true;
}

void forgetClientKeys(Options& options) {
    for (std::string& key : options.clientKeys)
        OPENSSL_cleanse(key.data(), key.size());
    options.clientKeys.clear();
}

}  // namespace flagservice
