#include "Tls.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <boost/system/error_code.hpp>

namespace flagservice {

namespace ssl = boost::asio::ssl;

namespace {

// The file's text, or why it cannot be read: OpenSSL's own errors for a missing file name no
// reason at all.
bool readable(const std::string& what, const std::string& file, std::string& text,
              std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read the " + what + " " + file + ": " + std::strerror(errno);
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool encrypted(const std::string& pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

}  // namespace

std::unique_ptr<ssl::context> serverTlsContext(const std::string& certificateFile,
                                               const std::string& keyFile, std::string& error) {
    std::string certificateText;
    std::string keyText;
    if (!readable("certificate", certificateFile, certificateText, error) ||
        !readable("private key", keyFile, keyText, error))
        return nullptr;
    // The service runs unattended: a key behind a pass phrase would stop it at a prompt on the
    // terminal before it ever listened.
    if (encrypted(keyText)) {
        error = "the private key " + keyFile +
                " is encrypted, and qo-flag-service takes no pass phrase: give it the key "
                "unencrypted (openssl pkey -in ENCRYPTED.pem -out KEY.pem), readable by its user "
                "alone";
        return nullptr;
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // Whatever the text above missed, OpenSSL must never ask the terminal: an empty pass phrase
    // makes a protected key fail at once.
    tls->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    boost::system::error_code ec;
    tls->use_certificate_chain_file(certificateFile, ec);
    if (ec) {
        error = "cannot use the certificate " + certificateFile + ": " + ec.message();
        return nullptr;
    }
    tls->use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) {
        error = "cannot use the private key " + keyFile + ": " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        error = "the private key " + keyFile + " does not match the certificate";
        return nullptr;
    }
    return tls;
}

}  // namespace flagservice
