/*
 * Runs the flag service as a child process and sends it requests over a reusable libcurl handle.
 * The constructor writes the data file, spawns the program with its stdout on a pipe, and reads
 * the first line from there to learn the URL. Failures are kept as text instead of thrown.
 */
#include "ServiceProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace qobench {

namespace {

// Reporting the full size as consumed matters: any other count makes libcurl abort the transfer.
size_t ignoreBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

ServiceProcess::ServiceProcess(const Options& options) {
    char folder[] = "/tmp/qo-bench-service-XXXXXX";
    if (!mkdtemp(folder)) {
        m_error = "cannot make a temporary folder";
        return;
    }
    m_folder = folder;
    const std::string data = m_folder + "/flags.json";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the child starts.
    std::ofstream(data) << options.data;
    if (options.keepLog) {
        m_logFile = m_folder + "/service.log";
    }
    // Close-on-exec, so that a second service or a proxy started later holds no end of this one.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so the child keeps its stdout
    // while both original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.keepLog) {
        posix_spawn_file_actions_addopen(&actions, 2, m_logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
        // The log would cost the service more than its answers, and nobody reads it.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::string program = QO_FLAG_SERVICE_PROGRAM;
    std::vector<std::string> args = {program, "--data", data, "--port", "0"};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // These pointers refer into the strings of args, which must not change until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        m_error = "cannot start " + program;
        m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Without closing this write end, a child that exits early would never show as end of file,
    // and the read below would wait for its timeout.
    close(out[1]);
    // The first line names the URL: "listening on http://127.0.0.1:PORT".
    std::string line;
    char c;
    pollfd fd{out[0], POLLIN, 0};
    // The 30 seconds bound the wait for each byte, not the whole line.
    while (m_pid > 0 && poll(&fd, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0) {
        m_url = line.substr(prefix.size());
    } else if (m_error.empty()) {
        m_error = "the service did not start: " + line;
    }
}

ServiceProcess::~ServiceProcess() {
    stop();
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

void ServiceProcess::stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        // Forgetting the reaped pid keeps a later call from signalling an unrelated process that
        // has reused it.
        m_pid = -1;
    }
}

Requester::Requester(const std::string& url, const std::string& method,
                     const std::vector<std::string>& headers) {
    m_curl = curl_easy_init();
    m_headers = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const std::string& header : headers) {
        m_headers = curl_slist_append(m_headers, header.c_str());
    }
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
    // libcurl keeps only the pointer to this list, so the destructor frees it after the handle.
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, ignoreBody);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 10000L);
}

Requester::~Requester() {
    curl_easy_cleanup(m_curl);
    curl_slist_free_all(m_headers);
}

void Requester::setBody(const std::string& body) {
    m_body = body;
    // POSTFIELDS is not copied, hence the member. It is set again each time because the assignment
    // may move the text.
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_body.c_str());
}

// An HTTP error such as 404 still returns its own status; 0 means the transfer itself failed.
long Requester::perform() {
    long status = 0;
    if (curl_easy_perform(m_curl) == CURLE_OK) {
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    }
    return status;
}

}  // namespace qobench
