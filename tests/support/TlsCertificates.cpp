#include "support/TlsCertificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/filesystem/operations.hpp>

extern char** environ;

namespace qotest {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string TlsCertificates::script() {
    return QO_MAKE_TEST_CERTS;
}

TlsCertificates::TlsCertificates() {
    std::string pattern = boost::filesystem::temp_directory_path().string() + "/qo-certs-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    m_folder = pattern;

    // The script's messages go to a file rather than a pipe, so that nothing can fill up while
    // it runs; they matter only when it fails.
    const std::string messages = m_folder + "/make-test-certs.messages";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string bash = "/bin/bash";
    std::string path = script();
    std::vector<char*> argv = {bash.data(), path.data(), m_folder.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, bash.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_error = "cannot start " + path + ": " + std::strerror(spawned);
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        m_error = path + " failed:\n" + readFile(messages);
        return;
    }
    m_made = true;
}

TlsCertificates::~TlsCertificates() {
    if (!m_folder.empty()) {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_folder, ignored);
    }
}

std::string TlsCertificates::caFile() const {
    return m_folder + "/ca.pem";
}

std::string TlsCertificates::otherCaRootFile() const {
    return m_folder + "/other-ca-root.pem";
}

CertificatePair TlsCertificates::pair(const std::string& name) const {
    return {m_folder + "/" + name + ".pem", m_folder + "/" + name + ".key"};
}

CertificatePair TlsCertificates::leaf() const {
    return pair("leaf");
}

CertificatePair TlsCertificates::expired() const {
    return pair("expired");
}

CertificatePair TlsCertificates::otherHost() const {
    return pair("other-host");
}

CertificatePair TlsCertificates::otherCa() const {
    return pair("other-ca");
}

}  // namespace qotest
