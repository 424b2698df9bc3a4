// The plain client key reaches LDConfigNew and nothing else. Every start-up path runs here, in a
// process of its own, with everything the host could see of it collected: host log entries (also
// as echoed to stderr), bug alerts, usage reports and the SDK journal's printed calls. Neither the
// whole key nor any long piece of it may appear in any of them.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <QoTessalyDecrypt10/Standin.h>
#include <ldclientapi/Standin.h>

#include "support/Host.h"
#include "support/QoFlags.h"

namespace {

// A piece this long of a random key is the key, for anyone who sees it.
constexpr std::size_t kPiece = 12;

enum Profile { Production = 0, Staging = 1, Development = 2, NoProfile = -1 };

struct Path {
    const char* name;
    std::optional<std::u16string> applicationType;  // nullopt: the option is absent
    Profile profile;
    bool decryptionFails = false;
    std::optional<std::u16string> pollVariable;
    bool offline = false;
    bool clientInitReturnsNull = false;
    std::string userKey;
};

std::ostream& operator<<(std::ostream& out, const Path& path) {
    return out << path.name;
}

// name, applicationType, profile, decryption fails, QUILLET_POLL_FOR_FLAGS, offline,
// client-init returns no client, user key
const std::vector<Path> kPaths = {
    {"Production", u"production", Production, false, std::nullopt, false, false, ""},
    {"Staging", u"staging", Staging, false, std::nullopt, false, false, ""},
    {"Dev", u"dev", Development, false, std::nullopt, false, false, ""},
    {"Fdev", u"fdev", Development, false, std::nullopt, false, false, "known-user"},
    {"ProductionKeyNotDecrypted", u"production", Production, true, std::nullopt, false, false, ""},
    {"StagingKeyNotDecrypted", u"staging", Staging, true, std::nullopt, false, false, ""},
    {"DevKeyNotDecrypted", u"dev", Development, true, std::nullopt, false, false, ""},
    {"UnknownType", u"Production", NoProfile, false, std::nullopt, false, false, ""},
    {"AbsentType", std::nullopt, NoProfile, false, std::nullopt, false, false, ""},
    {"Polling", u"staging", Staging, false, u"1", false, false, ""},
    {"Offline", u"production", Production, false, std::nullopt, true, false, ""},
    {"ClientInitFails", u"dev", Development, false, std::nullopt, false, true, ""},
};

// Collects what the process writes to stderr while alive.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        char name[] = "/tmp/qo-secrets-stderr-XXXXXX";
        m_fd = mkstemp(name);
        m_name = name;
        m_saved = dup(STDERR_FILENO);
        dup2(m_fd, STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        std::remove(m_name.c_str());
    }

    std::string text() {
        restore();
        std::ifstream in(m_name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    void restore() {
        if (m_saved < 0) {
            return;
        }
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        close(m_fd);
        m_saved = -1;
    }

    int m_fd = -1;
    int m_saved = -1;
    std::string m_name;
};

std::string narrow(const std::u16string& text) {
    std::string out;
    for (const char16_t unit : text) {
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

// Everything the host or a support engineer could read after the run.
std::vector<std::string> everythingVisible(const std::string& stderrText) {
    std::vector<std::string> out;
    for (const auto& entry : Qo::standin::logEntries()) {
        out.push_back("log: " + entry.text + " | " + entry.function);
    }
    for (const auto& alert : Qo::standin::bugAlerts()) {
        out.push_back("alert: " + alert.expression + " | " + alert.function + " | " + alert.file);
    }
    for (const auto& event : Qo::standin::trackedEvents()) {
        const auto& r = event.report;
        out.push_back("report: " + narrow(r.eventName) + " | " + narrow(r.category) + " | " +
                      narrow(r.component) + " | " + narrow(r.detail) + " | " + narrow(r.source));
    }
    for (const auto& call : ldstandin::journal()) {
        out.push_back("journal: " + ldstandin::toString(call));
    }
    out.push_back("stderr: " + stderrText);
    return out;
}

class SecretsTest : public qotest::HostTest, public ::testing::WithParamInterface<Path> {};

TEST_P(SecretsTest, PlainKeyReachesOnlyTheSDKsConfiguration) {
    const Path& path = GetParam();
    const std::vector<std::string> keys = qotest::plainClientKeys();
    ASSERT_EQ(keys.size(), 3u);
    for (const auto& key : keys) {
        ASSERT_GE(key.size(), kPiece) << "the demo client keys do not decrypt";
    }

    if (path.applicationType) {
        qotest::setApplicationType(*path.applicationType);
    }
    if (path.pollVariable) {
        Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", *path.pollVariable);
    }
    ldstandin::Script script;
    script.clientInitReturnsNull = path.clientInitReturnsNull;
    script.initialized = false;  // so the relay's fallback also runs below
    ldstandin::setScript(script);
    Qo::standin::setDecryptionFails(path.decryptionFails);
    Qo::MonotonicSleep::setHook([](std::int64_t) {});

    std::string stderrText;
    {
        StderrCapture capture;
        Qo::standin::setLogEcho(true);
        {
            Qo::LDCSDKWrapper wrapper(path.userKey, R"([{"USER_EMAIL":"a@example.com"}])",
                                      path.offline);
            // What a host does next, so that every later write has its chance to leak too.
            wrapper.waitForInitialization(0);
            ldstandin::emitLog(2, "streaming failed with recoverable error, backing off");
            ldstandin::emitLog(4, "connecting to stream");
            ldstandin::emitLog(4, "connecting to stream");
            ldstandin::emitStatus(0);
            wrapper.resetNewUserContext("", "[]");
            wrapper.updateLDConfigProxyURI();
            wrapper.close();
        }
        Qo::standin::setLogEcho(false);
        stderrText = capture.text();
    }
    Qo::MonotonicSleep::setHook({});

    // Where the key was meant to go, it went: the absence below is not for want of a key.
    const bool keyObtained = path.profile != NoProfile && !path.decryptionFails;
    if (keyObtained) {
        ASSERT_NE(ldstandin::lastConfig(), nullptr);
        EXPECT_EQ(ldstandin::configClientKey(ldstandin::lastConfig()), keys[path.profile]);
        EXPECT_FALSE(stderrText.empty()) << "nothing was echoed: the capture saw nothing";
    } else {
        EXPECT_EQ(ldstandin::lastConfig(), nullptr);
    }

    const std::vector<std::string> visible = everythingVisible(stderrText);
    for (const auto& key : keys) {
        for (const auto& place : visible) {
            EXPECT_EQ(place.find(key), std::string::npos) << "the whole key in " << place;
            for (std::size_t at = 0; at + kPiece <= key.size(); ++at) {
                const std::string piece = key.substr(at, kPiece);
                EXPECT_EQ(place.find(piece), std::string::npos)
                    << "a piece of the key (" << at << ".." << at + kPiece << ") in " << place;
            }
        }
    }
}

#ifdef QO_FLAGS_PROGRAM
// The host program, run as a host runs it: its whole output, the host log echoed to stderr
// included, must not hold the key either.
struct HostRun {
    const char* name;
    std::vector<std::string> args;
    bool starts;  // the client starts: the program exits 0
    bool logs;    // the host log has something to say
};

std::ostream& operator<<(std::ostream& out, const HostRun& run) {
    return out << run.name;
}

const std::vector<HostRun> kHostRuns = {
    {"Production", {"--env", "production", "get"}, true, true},
    {"Staging",
     {"--env", "staging", "--user", "alice", "--attributes", R"([{"USER_EMAIL":"a@b.c"}])", "get"},
     true,
     true},
    {"Dev", {"--env", "dev", "switch-user", "bob"}, true, true},
    {"Fdev", {"--env", "fdev", "get"}, true, true},
    {"UnknownType", {"--env", "Production", "get"}, false, false},
    {"Polling", {"--env", "staging", "--poll", "get"}, true, true},
    {"Offline", {"--env", "production", "--offline", "get"}, true, false},
    {"Outage",
     {"--env", "dev", "--quick", "--outage-attempts", "4", "get", "new-editor"},
     true,
     true},
};

class HostProgramSecretsTest : public ::testing::TestWithParam<HostRun> {};

TEST_P(HostProgramSecretsTest, OutputHoldsNoPieceOfAnyKey) {
    const HostRun& run = GetParam();
    qotest::resetHost();
    const std::vector<std::string> keys = qotest::plainClientKeys();
    const qotest::ProgramRun ran = qotest::runQoFlags(run.args);
    const std::string output = ran.out + ran.err;
    if (run.starts) {
        EXPECT_EQ(ran.exitCode, 0) << output;
    }
    if (run.logs) {
        EXPECT_NE(ran.err.find("LaunchDarkly"), std::string::npos)
            << "no host log on stderr: the check below would prove nothing\n"
            << output;
    }
    for (const auto& key : keys) {
        ASSERT_GE(key.size(), kPiece);
        for (std::size_t at = 0; at + kPiece <= key.size(); ++at) {
            EXPECT_EQ(output.find(key.substr(at, kPiece)), std::string::npos)
                << "a piece of a key (" << at << ".." << at + kPiece << ") in:\n"
                << output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostProgramSecretsTest, ::testing::ValuesIn(kHostRuns),
                         [](const ::testing::TestParamInfo<HostRun>& row) {
                             return std::string(row.param.name);
                         });
#endif

INSTANTIATE_TEST_SUITE_P(StartUpPaths, SecretsTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
