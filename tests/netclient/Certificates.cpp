#include "netclient/Certificates.h"

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>

namespace qotest {

namespace {

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

}  // namespace

ClientCertificates::ClientCertificates() {
    char pattern[] = "/tmp/qo-netclient-certs-XXXXXX";
    // mkdtemp fills in the pattern in place. On failure folder_ stays empty, and the destructor
    // then removes nothing.
    if (!mkdtemp(pattern))
        return;
    folder_ = pattern;
    // Opens a single quote that each file name below closes.
    const std::string q = "'" + folder_ + "/";
    std::ofstream(folder_ + "/leaf.ext") << "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                                         << "basicConstraints = CA:FALSE\n"
                                         << "keyUsage = digitalSignature\n"
                                         << "extendedKeyUsage = serverAuth\n";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Order matters: the last command signs the leaf request with the authority's key.
    ok_ = run("openssl req -x509" + key + " -keyout " + q + "ca.key' -out " + q +
              "ca.pem' -days 2 -subj '/CN=qo network test CA' 2>/dev/null") &&
          run("openssl req" + key + " -keyout " + q + "leaf.key' -out " + q +
              "leaf.csr' -subj '/CN=127.0.0.1' 2>/dev/null") &&
          run("openssl x509 -req -in " + q + "leaf.csr' -CA " + q + "ca.pem' -CAkey " + q +
              "ca.key' -CAcreateserial -out " + q + "leaf.pem' -days 2 -extfile " + q +
              "leaf.ext' 2>/dev/null");
}

ClientCertificates::~ClientCertificates() {
    if (!folder_.empty()) {
        // The error code overload reports failures without throwing from the destructor.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder_, ignored);
    }
}

}  // namespace qotest
