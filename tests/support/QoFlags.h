#pragma once

// qo-flags, the host program, run as a user runs it, for the suites that check what it prints:
// in a child process, with the stand-in's own settings decided by the test whatever the
// environment that runs the suite says.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace qotest {

// The path of qo-flags in this build, and the examples folder its sample data is in ("" when the
// build has no examples).
std::string qoFlagsProgram();
std::string qoFlagsExamples();

class QoFlags : public ChildProcess {
public:
    // Runs qo-flags with `args`; `environment` adds variables, the stand-in's included.
    explicit QoFlags(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& environment = {});

    // Waits until stdout (or stderr) holds `text` at least `count` times; false when the program
    // ended first, or only a hung one kept it from coming.
    bool waitFor(const std::string& text, bool onStderr, std::size_t count = 1);

    // Waits for the end of its output and reaps it: its exit status, or -1.
    int finish();
};

// Runs qo-flags to its end: all it printed, and its exit status.
ProgramRun runQoFlags(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment = {});

}  // namespace qotest
