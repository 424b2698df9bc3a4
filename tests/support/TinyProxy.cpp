/*
 * Runs a tinyproxy as a child process on a loopback port and reads from its log which requests it
 * received. The constructor tries ports until startOn reports Ready or a failure that another port
 * would not cure, and leaves the reason in m_error. Progress is followed without sleeping: an
 * inotify watch on the folder tells of new output and a pidfd tells of the child's end. stop()
 * ends and reaps the child, after a failed start as well as on destruction.
 */
#include "support/TinyProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace qotest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only a broken tinyproxy takes this long to listen, or to end.
constexpr auto kStartPatience = 10s;
constexpr auto kStopPatience = 5s;

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Never negative, because poll() takes a negative timeout as no limit at all.
int millisUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Whether the process behind `pidFd` has ended, without reaping it.
bool ended(int pidFd) {
    // A pidfd becomes readable when its process ends; the timeout of 0 makes this a look, not a
    // wait.
    pollfd ready{pidFd, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

// A loopback port that was free a moment ago: bound with port 0, read back and released. 0 when no
// socket could be bound.
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    // From here on another process can take the port before tinyproxy binds it, which is why a
    // start can end in PortTaken and be tried again.
    close(fd);
    return port;
}

}  // namespace

TinyProxy::TinyProxy() : TinyProxy(Options{}) {}

// Does not throw when the start fails; the reason is left in m_error.
TinyProxy::TinyProxy(Options options) : m_options(std::move(options)) {
    m_logFile = m_folder.file("tinyproxy.log");
    m_messagesFile = m_folder.file("tinyproxy.messages");
    // Watching starts before the first child does, so none of its writes is missed. Non-blocking,
    // since waitForChange reads until nothing is left.
    m_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch < 0 || inotify_add_watch(m_watch, m_folder.path().c_str(),
                                         IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        m_error = std::string("inotify: ") + std::strerror(errno);
        return;
    }
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // The caller's port is used for the first attempt only; if it is taken, the later ones
        // pick a free port.
        const int port =
            attempt == 0 && m_options.firstPort != 0 ? m_options.firstPort : freeLoopbackPort();
        if (port == 0) {
            m_error = "no free loopback port";
            return;
        }
        switch (startOn(port)) {
            case Start::Ready:
                return;
            case Start::PortTaken:
                // Continues the loop over the attempts, with a new port.
                continue;
            case Start::Failed:
                // Adds what the child printed and logged, which is where the reason lies when it
                // ended by itself.
                m_error = "tinyproxy did not start on port " + std::to_string(port) + ": " +
                          m_error + "\n" + readFile(m_messagesFile) + readFile(m_logFile);
                return;
        }
    }
    m_error = "tinyproxy found no free port in " + std::to_string(kMaxAttempts) + " attempts";
}

TinyProxy::~TinyProxy() {
    stop();
    if (m_watch >= 0) {
        close(m_watch);
    }
}

// One attempt on one port. Unless it returns Ready, no child is left behind: stop() has reaped it,
// or the fork never made one.
TinyProxy::Start TinyProxy::startOn(int port) {
    m_portsTried.push_back(port);
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::string bash = "/bin/bash";
    std::string script = QO_RUN_TINYPROXY;
    std::string portText = std::to_string(port);
    std::string folder = m_folder.path();
    // These pointers lead into the strings above and into m_options, so none of them may change
    // before the exec.
    std::vector<char*> argv = {bash.data(), script.data(), folder.data(), portText.data()};
    if (!m_options.user.empty()) {
        argv.push_back(m_options.user.data());
        argv.push_back(m_options.password.data());
    }
    argv.push_back(nullptr);
    // Taken before the fork so that the child can tell whether its parent is still there: the
    // death signal does not cover a parent that ended before prctl was called.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        return Start::Failed;
    }
    if (pid == 0) {
        // Ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        // Emptied for each attempt, so that a message about a taken port cannot come from an
        // earlier one.
        const int messages = open(m_messagesFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nothing = open("/dev/null", O_RDONLY);
        if (messages < 0 || nothing < 0) {
            _exit(127);
        }
        dup2(nothing, 0);
        dup2(messages, 1);
        dup2(messages, 2);
        // Returns only on failure; the lines after it then leave a reason in the messages file,
        // without the string's closing NUL.
        execv(argv[0], argv.data());
        static const char kCannotRun[] = "cannot run " QO_RUN_TINYPROXY "\n";
        [[maybe_unused]] const ssize_t written = write(2, kCannotRun, sizeof kCannotRun - 1);
        _exit(127);
    }
    m_pid = pid;
    // Through syscall(): this glibc declares pidfd_open without C linkage for C++.
    m_pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (m_pidFd < 0) {
        m_error = std::string("pidfd_open: ") + std::strerror(errno);
        stop();
        return Start::Failed;
    }

    const auto deadline = Clock::now() + kStartPatience;
    for (;;) {
        if (contains(readFile(m_logFile), "Accepting connections")) {
            m_port = port;
            return Start::Ready;
        }
        // Ended before it was listening. Its messages are complete now, and they tell a taken
        // port, worth another attempt, from other failures.
        if (ended(m_pidFd)) {
            const bool taken = contains(readFile(m_messagesFile), "Could not create listening");
            stop();
            return taken ? Start::PortTaken : Start::Failed;
        }
        if (Clock::now() >= deadline) {
            m_error = "not listening after " + std::to_string(kStartPatience.count()) + " s";
            stop();
            return Start::Failed;
        }
        waitForChange(deadline);
    }
}

// Returns when the folder changes, the child ends or the deadline passes; the callers then look
// again for themselves. A change made between their look and this wait stays queued and ends the
// wait at once.
void TinyProxy::waitForChange(Clock::time_point deadline) const {
    pollfd sources[2] = {{m_watch, POLLIN, 0}, {m_pidFd, POLLIN, 0}};
    // Without a pidfd only the folder is watched.
    const nfds_t count = m_pidFd >= 0 ? 2 : 1;
    if (poll(sources, count, millisUntil(deadline)) > 0 && (sources[0].revents & POLLIN)) {
        char events[4096];
        // Drains the queue, or the next poll would return at once for old events. What they say
        // does not matter.
        while (read(m_watch, events, sizeof events) > 0) {
        }
    }
}

// Asks the child to end, kills it if it has not done so within kStopPatience, and reaps it.
// Calling it again does nothing, as m_pid is then -1.
void TinyProxy::stop() {
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, SIGTERM);
    if (m_pidFd >= 0) {
        pollfd done{m_pidFd, POLLIN, 0};
        const int waited = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kStopPatience).count());
        if (poll(&done, 1, waited) != 1) {
            kill(m_pid, SIGKILL);
        }
        close(m_pidFd);
        m_pidFd = -1;
    } else {
        // Without a pidfd there is no wait with a limit to rely on, so it is killed straight away.
        kill(m_pid, SIGKILL);
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated. Until the child is reaped its pid cannot
    // be reused, so the kills above cannot reach another process.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

std::string TinyProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string TinyProxy::urlWithCredentials() const {
    return "http://" + m_options.user + ":" + m_options.password +
           "@127.0.0.1:" + std::to_string(m_port);
}

std::string TinyProxy::log() const {
    return readFile(m_logFile);
}

// Reads the whole log anew and returns the request lines in log order, without what precedes them:
// method, target and HTTP version.
std::vector<std::string> TinyProxy::requests() const {
    // CONNECT   Dec 23 12:52:56.525 [18676]: Request (file descriptor 5): CONNECT 127.0.0.1:1
    // HTTP/1.1
    static const std::string kMarker = "]: Request (file descriptor ";
    std::vector<std::string> found;
    std::istringstream lines(log());
    std::string line;
    while (std::getline(lines, line)) {
        const auto marker = line.find(kMarker);
        if (marker == std::string::npos) {
            continue;
        }
        // Searched for after the marker, to step over the descriptor number; the 3 below is the
        // length of "): ".
        const auto text = line.find("): ", marker + kMarker.size());
        if (text != std::string::npos) {
            found.push_back(line.substr(text + 3));
        }
    }
    return found;
}

bool TinyProxy::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (requests().size() >= count) {
            return true;
        }
        // Once it has ended its log grows no more.
        if (Clock::now() >= deadline || m_pid <= 0 || ended(m_pidFd)) {
            // Counted again, because a request may have been logged between the first count and
            // the end of the proxy or of the time.
            return requests().size() >= count;
        }
        waitForChange(deadline);
    }
}

}  // namespace qotest
