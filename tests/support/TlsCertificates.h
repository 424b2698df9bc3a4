#pragma once

// Throw-away TLS material for loopback tests and benchmarks, made by make-test-certs.sh in a
// temporary folder of its own and removed with it. The same script serves the demo, so both meet
// the same certificates.

#include <string>

#include "support/Files.h"

namespace qotest {

// A certificate and its private key, as PEM file paths.
struct CertificatePair {
    std::string cert;
    std::string key;
};

class TlsCertificates {
public:
    // Makes every item at once (well under a second). On failure made() is false and error()
    // holds openssl's message.
    TlsCertificates();
    // Removes the folder and everything in it.
    ~TlsCertificates();

    TlsCertificates(const TlsCertificates&) = delete;
    TlsCertificates& operator=(const TlsCertificates&) = delete;

    bool made() const { return m_made; }
    const std::string& error() const { return m_error; }
    const std::string& folder() const { return m_folder.path(); }

    // The CA a client is told to trust.
    std::string caFile() const;
    // For 127.0.0.1 and localhost, signed by that CA.
    CertificatePair leaf() const;
    // The same names and CA, but expired.
    CertificatePair expired() const;
    // Signed by that CA for another host name only.
    CertificatePair otherHost() const;
    // For 127.0.0.1 and localhost, signed by a CA that nothing trusts.
    CertificatePair otherCa() const;
    // That other CA, for tests that want to trust it after all.
    std::string otherCaRootFile() const;

    // The script itself, for programs a test starts that make their own.
    static std::string script();

private:
    CertificatePair pair(const std::string& name) const;

    TempDir m_folder{"qo-certs"};
    std::string m_error;
    bool m_made = false;
};

}  // namespace qotest
