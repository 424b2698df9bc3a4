#pragma once

// The TLS side of an HTTPS service.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace flagservice {

// A server context for TLS 1.2 or later with the PEM certificate chain and private key of these
// files. Nothing, with `error` naming the file and what is wrong, when they cannot serve.
std::unique_ptr<boost::asio::ssl::context> serverTlsContext(const std::string& certificateFile,
                                                            const std::string& keyFile,
                                                            std::string& error);

}  // namespace flagservice
