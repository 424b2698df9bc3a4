// The host program against qo-flag-service over loopback, in what only the network has: an outage
// staged through the service's admin API while the program runs, HTTPS with the trust file, the
// host's verification policy and its proxy, and the service named by the environment. The commands
// themselves run over both transports in e2e_host_program_test.cpp.

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FlagService.h"
#include "support/QoFlags.h"
#include "support/TinyProxy.h"
#include "support/TlsCertificates.h"

namespace {

using qotest::FlagSource;
using qotest::ProgramRun;
using qotest::runQoFlags;
using qotest::Transport;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

class NetworkHostProgram : public qotest::QoFlagsTest<Transport::Network> {
protected:
    qotest::TempDir dir_;
};

// After a 503 outage the client is back on the change stream: a later change reaches the watch.
TEST_F(NetworkHostProgram, WatchIsBackOnTheStreamAfterAnOutage) {
    FlagSource source(Transport::Network);
    ASSERT_TRUE(source.ready()) << source.problem();
    qotest::QoFlags watch(source.args({"--user", "alice", "--quick", "watch", "max-open-tabs"}));
    ASSERT_TRUE(watch.waitFor("stream connected", true)) << watch.err();

    ASSERT_EQ(source.admin("POST", "/admin/outage", R"({"status":503})"), 200);
    ASSERT_TRUE(watch.waitFor("curl response code 503", true)) << watch.err();
    // The service may say in parentheses that it stages an outage.
    EXPECT_THAT(watch.err(), ContainsRegex("curl response code 503[^\n]* for stream"));
    ASSERT_EQ(source.admin("POST", "/admin/outage", R"({"mode":"none"})"), 200);
    ASSERT_TRUE(watch.waitFor("stream connected", true, 2)) << watch.err();

    ASSERT_TRUE(source.remove("max-open-tabs"));
    ASSERT_TRUE(watch.waitFor("max-open-tabs            int     (absent)  (deleted)\n", false))
        << watch.out() << watch.err();
    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 0);
}

// HTTPS and the proxy: the trust file, the host's verification policy and its proxy decide the
// real connection, and the proxy's own log shows what went through it.
TEST_F(NetworkHostProgram, TrustVerificationAndProxyDecideTheConnection) {
    qotest::TlsCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    FlagSource https(Transport::Network, FlagSource::Key::Accepted,
                     qotest::FlagService::Config().tls(certificates.leaf()));
    ASSERT_TRUE(https.ready()) << https.problem();
    FlagSource plain(Transport::Network);
    ASSERT_TRUE(plain.ready()) << plain.problem();

    struct Row {
        const char* name;
        bool overHttps;
        std::string trustFile;  // "" : none
        std::vector<std::string> options;
        int status;
        std::string inLog;
        std::string proxyRequest;  // "" : the proxy sees nothing
    };
    const std::string missing = dir_.file("no-such-ca.pem");
    // A client whose handshakes fail never initializes, so such a row takes its whole wait. The
    // one inside the client's start is kept (no --quick): long enough for the first handshake of a
    // loaded machine to fail and be logged, and spent waiting between attempts rather than making
    // one after another.
    const std::vector<std::string> failingHandshakes = {"--wait", "1000"};
    const std::vector<Row> rows = {
        {"trusted, through the proxy: CONNECT",
         true,
         certificates.caFile(),
         {"--proxy", ""},
         0,
         "connecting through proxy",
         "CONNECT 127.0.0.1:"},
        {"trust file missing: the handshake fails with curl's text", true, missing,
         failingHandshakes, 3, "curl error 60: ", ""},
        {"no trust, but the host's policy turns verification off",
         true,
         "",
         {"--no-verify-peer"},
         0,
         "initialization process is finished successfully",
         ""},
        {"a certificate of another CA, verification on", true, certificates.otherCaRootFile(),
         failingHandshakes, 3, "curl error 60: ", ""},
        {"plain HTTP through the proxy: the whole URL in the request line",
         false,
         "",
         {"--proxy", ""},
         0,
         "initialization process is finished successfully",
         "POST http://127.0.0.1:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qotest::TinyProxy proxy;
        ASSERT_TRUE(proxy.running()) << proxy.error();
        std::vector<std::string> options;
        for (const std::string& option : row.options)
            options.push_back(option.empty() ? proxy.url() : option);
        options.insert(options.end(), {"--user", "alice", "--json", "get", "max-open-tabs"});
        std::vector<std::string> args = (row.overHttps ? https : plain).args(options);
        std::map<std::string, std::string> environment;
        if (!row.trustFile.empty())
            environment["LDSTANDIN_TRUST_FILE"] = row.trustFile;
        ProgramRun result = runQoFlags(args, environment);
        EXPECT_EQ(result.exitCode, row.status) << result.err;
        EXPECT_THAT(result.err, HasSubstr(row.inLog));
        if (row.status == 0)
            EXPECT_EQ(result.out, "{\"flag\":\"max-open-tabs\",\"type\":\"int\",\"value\":12}\n");
        else
            EXPECT_EQ(result.out,
                      "{\"absent\":true,\"flag\":\"max-open-tabs\",\"type\":\"int\"}\n");
        std::string requests;
        for (const std::string& line : proxy.requests())
            requests += line + "\n";
        if (row.proxyRequest.empty())
            EXPECT_EQ(requests, "");
        else
            EXPECT_THAT(requests, HasSubstr(row.proxyRequest));
    }
}

// The environment names the service when the command line does not, as it names the data file.
TEST_F(NetworkHostProgram, TheEnvironmentNamesTheServiceByDefault) {
    FlagSource source(Transport::Network);
    ASSERT_TRUE(source.ready()) << source.problem();
    ASSERT_TRUE(source.set("max-open-tabs", 42));
    ProgramRun result = runQoFlags({"--data", sample_, "--json", "get", "max-open-tabs"},
                                   {{"LDSTANDIN_SERVICE_URL", source.service()->url()}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "{\"flag\":\"max-open-tabs\",\"type\":\"int\",\"value\":42}\n");
}

}  // namespace
