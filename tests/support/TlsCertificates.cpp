#include "support/TlsCertificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace qotest {

std::string TlsCertificates::script() {
    return QO_MAKE_TEST_CERTS;
}

TlsCertificates::TlsCertificates() {
    // The script's messages go to a file rather than a pipe, so that nothing can fill up while
    // it runs; they matter only when it fails.
    const std::string messages = m_folder.file("make-test-certs.messages");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string bash = "/bin/bash";
    std::string path = script();
    std::string folder = m_folder.path();
    std::vector<char*> argv = {bash.data(), path.data(), folder.data(), nullptr};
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

TlsCertificates::~TlsCertificates() = default;

std::string TlsCertificates::caFile() const {
    return m_folder.file("ca.pem");
}

std::string TlsCertificates::otherCaRootFile() const {
    return m_folder.file("other-ca-root.pem");
}

CertificatePair TlsCertificates::pair(const std::string& name) const {
    return {m_folder.file(name + ".pem"), m_folder.file(name + ".key")};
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
