#include "support/FlagService.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

extern char** environ;

namespace qotest {

namespace {

// Generous: only a hung or broken program makes a wait run this long (sanitized builds start
// slowly on a loaded machine).
constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

std::string flagServiceProgram() {
    if (const char* overridden = std::getenv("QO_FLAG_SERVICE_PROGRAM"))
        return overridden;
#ifdef QO_FLAG_SERVICE_PROGRAM
    return QO_FLAG_SERVICE_PROGRAM;
#else
    return "";
#endif
}

TempDir::TempDir() {
    std::string pattern =
        (boost::filesystem::temp_directory_path() / "qo-flag-service-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << text;
    return file(name);
}

std::string TempDir::replace(const std::string& name, const std::string& text) const {
    std::string staging = file("." + name + ".new");
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out << text;
    }
    boost::filesystem::rename(staging, file(name));
    return file(name);
}

// A child process with its stdout and stderr drained by a thread of ours, so that it never
// blocks on a full pipe and waits for its output need no sleeping.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& arg : copy)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        reader_ = std::thread([this] { drain(); });
    }

    ~ChildProcess() {
        if (status_ == kNotReaped)
            reap(std::chrono::steady_clock::now(), SIGKILL);
        reader_.join();
        close(out_);
        close(err_);
    }

    pid_t pid() const { return pid_; }

    // Waits until stdout holds a whole line or ends: that line, or all of stdout.
    std::string firstLine() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, std::chrono::steady_clock::now() + kPatience,
                            [this] { return ended_ || out_text_.find('\n') != std::string::npos; });
        return out_text_.substr(0, out_text_.find('\n'));
    }

    bool waitForErr(const std::string& text, std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, std::chrono::steady_clock::now() + patience, [&] {
            return ended_ || err_text_.find(text) != std::string::npos;
        }) && err_text_.find(text) != std::string::npos;
    }

    std::string err() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return err_text_;
    }
    std::string out() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_text_;
    }

    void signal(int number) {
        if (pid_ > 0 && status_ == kNotReaped)
            kill(pid_, number);
    }

    // Waits until the program's output ends (it exited) or the deadline passes, then kills it
    // with `last` if need be and reaps it: its exit status, or -1.
    int reap(std::chrono::steady_clock::time_point deadline, int last = SIGKILL) {
        if (status_ != kNotReaped)
            return status_;
        if (pid_ <= 0)
            return status_ = -1;
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ended = changed_.wait_until(lock, deadline, [this] { return ended_; });
        }
        if (!ended)
            kill(pid_, last);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) && ended ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    static constexpr int kNotReaped = -2;

    void drain() {
        bool outOpen = true, errOpen = true;
        while (outOpen || errOpen) {
            pollfd fds[2];
            nfds_t count = 0;
            if (outOpen)
                fds[count++] = {out_, POLLIN, 0};
            if (errOpen)
                fds[count++] = {err_, POLLIN, 0};
            if (poll(fds, count, -1) < 0)
                continue;
            for (nfds_t i = 0; i < count; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[8192];
                ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                bool isOut = fds[i].fd == out_;
                std::lock_guard<std::mutex> lock(mutex_);
                if (got <= 0)
                    (isOut ? outOpen : errOpen) = false;
                else
                    (isOut ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(got));
                changed_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = kNotReaped;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_text_;
    std::string err_text_;
    bool ended_ = false;
};

FlagService::FlagService(Options options) {
    std::vector<std::string> args = {flagServiceProgram(), "--data", options.dataFile, "--port",
                                     std::to_string(options.port)};
    for (const std::string& key : options.clientKeys) {
        args.push_back("--client-key");
        args.push_back(key);
    }
    if (!options.tlsCert.empty()) {
        args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    }
    if (options.heartbeatMillis > 0) {
        args.push_back("--heartbeat-ms");
        args.push_back(std::to_string(options.heartbeatMillis));
    }
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    child_ = std::make_unique<ChildProcess>(args);
    firstLine_ = child_->firstLine();
    const std::string prefix = "listening on ";
    if (firstLine_.rfind(prefix, 0) == 0) {
        url_ = firstLine_.substr(prefix.size());
        port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
    }
}

FlagService::~FlagService() {
    stop(SIGKILL);
}

pid_t FlagService::pid() const {
    return child_->pid();
}

int FlagService::stop(int signal) {
    child_->signal(signal);
    return child_->reap(std::chrono::steady_clock::now() + kPatience);
}

int FlagService::wait() {
    return child_->reap(std::chrono::steady_clock::now() + kPatience);
}

std::string FlagService::log() const {
    return child_->err();
}

bool FlagService::waitForLog(const std::string& text, std::chrono::milliseconds patience) const {
    return child_->waitForErr(text, patience);
}

ProgramRun runFlagService(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {flagServiceProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    ProgramRun run;
    // Reaping waits for the end of its output, so nothing it printed is missed.
    run.exitCode = child.reap(std::chrono::steady_clock::now() + kPatience);
    run.out = child.out();
    run.err = child.err();
    return run;
}

ServiceCertificates makeServiceCertificates(const TempDir& dir) {
    ServiceCertificates made{dir.file("ca.pem"), dir.file("leaf.pem"), dir.file("leaf.key")};
    std::string extensions = dir.write("leaf.ext",
                                       "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "basicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    const std::vector<std::string> commands = {
        "openssl req -x509" + ec + " -keyout '" + dir.file("ca.key") + "' -out '" + made.caFile +
            "' -days 2 -subj '/CN=qo-flag-service test CA'"
            " -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign" +
            quiet,
        "openssl req" + ec + " -keyout '" + made.keyFile + "' -out '" + dir.file("leaf.csr") +
            "' -subj '/CN=127.0.0.1'" + quiet,
        "openssl x509 -req -in '" + dir.file("leaf.csr") + "' -CA '" + made.caFile + "' -CAkey '" +
            dir.file("ca.key") + "' -set_serial 1 -days 2 -extfile '" + extensions + "' -out '" +
            made.certFile + "'" + quiet,
    };
    for (const std::string& command : commands) {
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "openssl failed: " << command;
            return {};
        }
    }
    return made;
}

}  // namespace qotest
