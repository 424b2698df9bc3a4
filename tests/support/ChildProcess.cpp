/*
 * Starts a program with its stdout and stderr on pipes, while a reader thread gathers both into
 * strings until each pipe reaches end of file and then sets ended_. firstLine, waitFor and reap
 * sleep on changed_, which the reader signals after every read. mutex_ guards the two texts and
 * ended_ but not pid_ or status_, so signal and reap are to be called from one thread.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace qotest {

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& added,
                           const std::vector<std::string>& removed) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the started program; the copies that dup2 makes
    // as 1 and 2 do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        std::abort();
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string variable = *entry;
        std::string name = variable.substr(0, variable.find('='));
        // Variables that `added` sets are dropped here too, so the child sees one entry per added
        // name, not the old value beside the new.
        if (std::find(removed.begin(), removed.end(), name) == removed.end() && !added.count(name))
            variables.push_back(variable);
    }
    for (const auto& [name, value] : added)
        variables.push_back(name + "=" + value);
    // posix_spawn wants pointers to non-const text, hence the copies. The strings must not move or
    // change once their pointers are taken below.
    std::vector<std::string> argv = args;
    std::vector<char*> argvPointers, envPointers;
    for (std::string& arg : argv)
        argvPointers.push_back(arg.data());
    argvPointers.push_back(nullptr);
    for (std::string& variable : variables)
        envPointers.push_back(variable.data());
    envPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // When args is empty or the spawn fails, pid_ becomes -1 and the object stays usable: the
    // reader meets end of file at once, so waits return early and reap gives -1.
    if (argv.empty() || posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                                    envPointers.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the write ends must go, or read would never report end of file and ended_
    // would never be set.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // Started last, because drain uses out_ and err_ without a lock.
    reader_ = std::thread([this] { drain(); });
}

ChildProcess::~ChildProcess() {
    // The deadline has already passed, so a child whose output is still open is killed without
    // delay. Its end closes the pipes, which lets the reader finish; only after the join may the
    // descriptors it reads be closed.
    if (status_ == kNotReaped)
        reap(std::chrono::steady_clock::now(), SIGKILL);
    reader_.join();
    close(out_);
    close(err_);
}

std::string ChildProcess::firstLine(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, std::chrono::steady_clock::now() + patience,
                        [this] { return ended_ || outText_.find('\n') != std::string::npos; });
    // Without a newline find gives npos and substr returns the whole text; "ready\nmore" gives
    // "ready".
    return outText_.substr(0, outText_.find('\n'));
}

bool ChildProcess::waitFor(const std::string& text, bool onStderr,
                           std::chrono::milliseconds patience, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = [&] { return countOf(onStderr ? errText_ : outText_, text) >= count; };
    changed_.wait_until(lock, std::chrono::steady_clock::now() + patience,
                        [&] { return ended_ || found(); });
    // Counted again after the wait, since the output may have ended with the text in it.
    return found();
}

std::string ChildProcess::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outText_;
}

std::string ChildProcess::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errText_;
}

void ChildProcess::signal(int number) {
    // A reaped pid may be given to another process, so nothing is sent after that.
    if (pid_ > 0 && status_ == kNotReaped)
        kill(pid_, number);
}

int ChildProcess::reap(std::chrono::steady_clock::time_point deadline, int last) {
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
    // A child that exits with 3 before the deadline gives 3. One that had to be killed gives -1,
    // even if it handled `last` and exited normally.
    status_ = WIFEXITED(status) && ended ? WEXITSTATUS(status) : -1;
    return status_;
}

std::size_t ChildProcess::countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Stepping on by one character counts overlapping matches: "aa" is found twice in "aaa", at 0
    // and at 1.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

ProgramRun ChildProcess::run(const std::vector<std::string>& args,
                             std::chrono::milliseconds patience,
                             const std::map<std::string, std::string>& added,
                             const std::vector<std::string>& removed) {
    ChildProcess child(args, added, removed);
    ProgramRun run;
    // Reaping waits for the end of its output, so nothing it printed is missed.
    run.exitCode = child.reap(std::chrono::steady_clock::now() + patience);
    run.out = child.out();
    run.err = child.err();
    return run;
}

void ChildProcess::drain() {
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[2];
        nfds_t count = 0;
        if (outOpen)
            fds[count++] = {out_, POLLIN, 0};
        if (errOpen)
            fds[count++] = {err_, POLLIN, 0};
        // A signal handler can interrupt poll, which then returns -1 and is simply called again.
        if (poll(fds, count, -1) < 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            // A closed pipe may report only POLLHUP, so that has to lead to a read as well; the
            // read returns 0 and marks the stream as finished.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[8192];
            // Read before taking the lock, so that callers of out() and err() are not held up by
            // it.
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            bool isOut = fds[i].fd == out_;
            std::lock_guard<std::mutex> lock(mutex_);
            if (got <= 0)
                (isOut ? outOpen : errOpen) = false;
            else
                (isOut ? outText_ : errText_).append(buffer, static_cast<std::size_t>(got));
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

}  // namespace qotest
