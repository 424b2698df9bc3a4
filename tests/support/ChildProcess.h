#pragma once

// A program run by a test in a child process. A thread of ours drains its stdout and stderr, so
// that it never blocks on a full pipe and a wait for its output needs no sleeping.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qotest {

// What a finished run of a program printed, and how it ended.
struct ProgramRun {
    int exitCode = -1;  // -1: ended by a signal or had to be killed
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // Runs args[0] with `args`, in this process's environment less the variables named in
    // `removed`, plus `added`.
    explicit ChildProcess(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& added = {},
                          const std::vector<std::string>& removed = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until stdout holds a whole line or ends: that line, or all of stdout.
    std::string firstLine(std::chrono::milliseconds patience);
    // Waits until stdout (or stderr) holds `text` at least `count` times; false when the output
    // ended or the patience ran out first.
    bool waitFor(const std::string& text, bool onStderr, std::chrono::milliseconds patience,
                 std::size_t count = 1);

    std::string out() const;
    std::string err() const;

    void signal(int number);

    // Waits until the program's output ends (it exited) or the deadline passes, then kills it
    // with `last` if need be and reaps it: its exit status, or -1.
    int reap(std::chrono::steady_clock::time_point deadline, int last = SIGKILL);

    static std::size_t countOf(const std::string& text, const std::string& part);

    // Runs the program as the constructor does, to its end or until `patience` has passed (then
    // it is killed): all it printed, and how it ended.
    static ProgramRun run(const std::vector<std::string>& args, std::chrono::milliseconds patience,
                          const std::map<std::string, std::string>& added = {},
                          const std::vector<std::string>& removed = {});

private:
    static constexpr int kNotReaped = -2;

    void drain();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = kNotReaped;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string outText_;
    std::string errText_;
    bool ended_ = false;
};

}  // namespace qotest
