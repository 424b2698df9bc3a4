#pragma once

// qo-flags, the host program, run as a user runs it, for the suites that check what it prints:
// in a child process, with the stand-in's own settings decided by the test whatever the
// environment that runs the suite says.

#include <cstddef>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/FlagService.h"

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

// The two ways qo-flags reaches its flags: the stand-in SDK's in-process service, which serves the
// data file itself, or qo-flag-service on loopback (--service).
enum class Transport { InProcess, Network };
const char* transportName(Transport transport);
void PrintTo(Transport transport, std::ostream* os);

// What this build lacks to run qo-flags over `transport` ("" when nothing): the program, and over
// the network the flag service as well.
std::string missingFor(Transport transport);

// The fixture of a suite that runs qo-flags over `kTransport`: skipped where this build lacks what
// that needs.
template <Transport kTransport>
class QoFlagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missingFor(kTransport);
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    // The sample flag data of the examples.
    const std::string sample_ = qoFlagsExamples() + "/flags.json";
};

// The sample flag data served to qo-flags over `transport`, so that a case is written once for
// both: in process, from a copy of the sample that the program is given; over the network, by a
// service of its own, while the program's --data names the sample (only to name the flags). A
// change goes into the copy, or through the service's admin API.
class FlagSource {
public:
    // A refused key: the in-process service is down with 401 for good; the network one knows
    // another key only.
    enum class Key { Accepted, Refused };

    explicit FlagSource(Transport transport, Key key = Key::Accepted,
                        FlagService::Config service = {});

    Transport transport() const { return transport_; }
    // False when the service did not start; then `problem()` says why.
    bool ready() const;
    std::string problem() const;
    // The service; nullptr in process.
    FlagService* service() const { return service_.get(); }

    // The command line that reads this source: the data (and the service), then `rest`.
    std::vector<std::string> args(const std::vector<std::string>& rest) const;

    // Before or while the program runs: `key` gets the plain value `value` for every user, or is
    // deleted. False when the change did not take.
    bool set(const std::string& key, const nlohmann::json& value);
    bool remove(const std::string& key);

    // An admin request to the service: its HTTP status (0 when none came; -1 in process).
    long admin(const std::string& method, const std::string& path,
               const std::string& body = "") const;

private:
    bool rewrite(const std::string& key, const nlohmann::json* value);

    Transport transport_;
    Key key_;
    std::string sample_;
    TempDir dir_;
    std::string data_;  // the copy the in-process service serves
    std::unique_ptr<FlagService> service_;
};

}  // namespace qotest
