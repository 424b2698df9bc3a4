#pragma once

// Test certificates, made at test time with the openssl command in a folder of their own that goes
// with them: a certificate authority and a leaf it signed for 127.0.0.1 and localhost. No private
// key is ever committed.

#include <string>

namespace qotest {

class ClientCertificates {
public:
    // Check ok(): false when openssl failed (its output went to stderr).
    ClientCertificates();
    ~ClientCertificates();
    ClientCertificates(const ClientCertificates&) = delete;
    ClientCertificates& operator=(const ClientCertificates&) = delete;

    bool ok() const { return ok_; }
    const std::string& folder() const { return folder_; }
    std::string caFile() const { return folder_ + "/ca.pem"; }
    std::string certFile() const { return folder_ + "/leaf.pem"; }
    std::string keyFile() const { return folder_ + "/leaf.key"; }

private:
    std::string folder_;
    bool ok_ = false;
};

}  // namespace qotest
