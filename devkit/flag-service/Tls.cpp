#include "Tls.h"

#include <boost/system/error_code.hpp>

namespace flagservice {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> serverTlsContext(const std::string& certificateFile,
                                               const std::string& keyFile, std::string& error) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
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
