// The host program against qo-flag-service over loopback, run as a user runs it: --service makes
// every command read the network service, and --proxy and --no-verify-peer decide the connection.

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FlagService.h"
#include "support/HttpClient.h"
#include "support/QoFlags.h"
#include "support/TinyProxy.h"
#include "support/TlsCertificates.h"

namespace {

using qotest::ProgramRun;
using qotest::QoFlags;
using qotest::runQoFlags;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = qotest::qoFlagsProgram();
const std::string kExamples = qotest::qoFlagsExamples();

qotest::HttpResponse admin(const std::string& method, const std::string& url,
                           const std::string& body) {
    qotest::HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    request.headers = {"Content-Type: application/json"};
    request.timeoutMillis = 10000;
    return qotest::httpRequest(request);
}

class NetworkHostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (kProgram.empty() || qotest::flagServiceProgram().empty())
            GTEST_SKIP() << "the host program or the flag service is not built";
        sample_ = kExamples + "/flags.json";
    }

    // The sample data, served by a new service; `options` adds keys or TLS.
    std::unique_ptr<qotest::FlagService> startService(qotest::FlagService::Options options = {}) {
        options.dataFile = dir_.write("flags.json", qotest::readFile(sample_));
        auto service = std::make_unique<qotest::FlagService>(options);
        EXPECT_TRUE(service->running()) << service->firstLine() << service->log();
        return service;
    }

    qotest::TempDir dir_;
    std::string sample_;
};

// The values come from the service, not from the data file the program names the flags with: a
// change made on the service before the start shows, and each way of reading reaches it.
TEST_F(NetworkHostProgram, CommandsReadTheServicesValues) {
    auto service = startService();
    ASSERT_TRUE(service->running());
    ASSERT_EQ(admin("PUT", service->url() + "/admin/flags/max-open-tabs", "99").status, 200);

    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string inLog;
    };
    const std::vector<Row> rows = {
        {"every flag the data file names, anonymous user",
         {"get"},
         "FLAG                     TYPE    VALUE\n"
         "autosave-interval-minutes double  2.5\n"
         "editor-theme             json    {\"accent\":\"#3366ff\",\"name\":\"light\"}\n"
         "max-open-tabs            int     99\n"
         "new-editor               bool    false\n"
         "welcome-banner           string  Welcome to Quillet\n",
         "detail: LaunchDarkly: connecting to stream"},
        {"a targeted user, as JSON lines, and a flag no one holds",
         {"--user", "alice", "--json", "get", "new-editor", "max-open-tabs", "no-such-flag"},
         "{\"flag\":\"new-editor\",\"type\":\"bool\",\"value\":true}\n"
         "{\"flag\":\"max-open-tabs\",\"type\":\"int\",\"value\":99}\n"
         "{\"absent\":true,\"flag\":\"no-such-flag\",\"type\":\"string\"}\n",
         "notice: LaunchDarkly client initialization process is finished successfully!"},
        {"the user's attributes reach the service's rules",
         {"--user", "zoe", "--attributes", R"([{"COUNTRY":"CH"}])", "--json", "get",
          "welcome-banner"},
         "{\"flag\":\"welcome-banner\",\"type\":\"string\",\"value\":\"Willkommen bei Quillet\"}\n",
         ""},
        {"switch-user: the second read waits for the new user's values",
         {"--user", "bob", "--json", "switch-user", "alice", "new-editor", "welcome-banner"},
         "{\"flag\":\"new-editor\",\"type\":\"bool\",\"user\":\"bob\",\"value\":false}\n"
         "{\"flag\":\"welcome-banner\",\"type\":\"string\",\"user\":\"bob\",\"value\":"
         "\"Welcome back, Bob\"}\n"
         "{\"flag\":\"new-editor\",\"type\":\"bool\",\"user\":\"alice\",\"value\":true}\n"
         "{\"flag\":\"welcome-banner\",\"type\":\"string\",\"user\":\"alice\",\"value\":"
         "\"Welcome to Quillet\"}\n",
         ""},
        {"polling",
         {"--user", "alice", "--poll", "--json", "get", "max-open-tabs"},
         "{\"flag\":\"max-open-tabs\",\"type\":\"int\",\"value\":99}\n",
         "notice: LaunchDarkly: Initialized to polling mode"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--data", sample_, "--service", service->url()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ProgramRun result = runQoFlags(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_THAT(result.err, HasSubstr(row.inLog));
    }
    EXPECT_THAT(service->log(), HasSubstr("POST /ofrep/v1/evaluate/flags 200"));
}

// The listener fires for admin changes over the change stream, a deleted flag reads as absent, and
// after a 503 outage the client is back on the stream: a later change reaches it too.
TEST_F(NetworkHostProgram, WatchSeesAdminChangesAcrossAnOutage) {
    auto service = startService();
    ASSERT_TRUE(service->running());
    QoFlags watch({"--data", sample_, "--service", service->url(), "--user", "alice", "--quick",
                   "watch", "max-open-tabs", "new-editor"});
    ASSERT_TRUE(watch.waitFor("Ctrl-C ends", true)) << watch.err();
    ASSERT_TRUE(watch.waitFor("stream connected", true)) << watch.err();
    EXPECT_THAT(watch.out(), HasSubstr("max-open-tabs            int     12\n"));

    const std::string flag = service->url() + "/admin/flags/max-open-tabs";
    ASSERT_EQ(admin("PUT", flag, "20").status, 200);
    ASSERT_TRUE(watch.waitFor("max-open-tabs            int     20  (changed)\n", false))
        << watch.out() << watch.err();

    ASSERT_EQ(admin("POST", service->url() + "/admin/outage", R"({"status":503})").status, 200);
    ASSERT_TRUE(
        watch.waitFor("curl response code 503 (the service is staging an outage) for stream", true))
        << watch.err();
    ASSERT_EQ(admin("POST", service->url() + "/admin/outage", R"({"mode":"none"})").status, 200);
    ASSERT_TRUE(watch.waitFor("stream connected", true, 2)) << watch.err();

    ASSERT_EQ(admin("DELETE", flag, "").status, 200);
    ASSERT_TRUE(watch.waitFor("max-open-tabs            int     (absent)  (deleted)\n", false))
        << watch.out() << watch.err();

    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 0);
    // new-editor never changed for alice: no line for it beyond the first table.
    EXPECT_EQ(QoFlags::countOf(watch.out(), "new-editor"), 1u) << watch.out();
}

// A key the service refuses: the SDK gives up at once, and the program says the client never
// initialized. No line shows the key the host sent.
TEST_F(NetworkHostProgram, ARefusedKeyEndsInTheUnrecoverableLineAndExitThree) {
    qotest::FlagService::Options options;
    options.clientKeys = {"only-this-key"};
    auto service = startService(options);
    ASSERT_TRUE(service->running());
    ProgramRun result = runQoFlags({"--data", sample_, "--service", service->url(), "--quick",
                                    "--wait", "1000", "get", "new-editor"});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_THAT(result.err, HasSubstr("curl response code 401 (send a valid client key"));
    EXPECT_THAT(result.err, HasSubstr("streaming failed with unrecoverable error, giving up"));
    EXPECT_THAT(result.out, HasSubstr("(absent)"));
    EXPECT_THAT(service->log(), HasSubstr("POST /ofrep/v1/evaluate/flags 401"));
}

// HTTPS and the proxy: the trust file, the host's verification policy and its proxy decide the
// real connection, and the proxy's own log shows what went through it.
TEST_F(NetworkHostProgram, TrustVerificationAndProxyDecideTheConnection) {
    qotest::TlsCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    qotest::FlagService::Options tls;
    tls.tlsCert = certificates.leaf().cert;
    tls.tlsKey = certificates.leaf().key;
    auto https = startService(tls);
    ASSERT_TRUE(https->running());
    auto plain = startService();
    ASSERT_TRUE(plain->running());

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
    const std::vector<Row> rows = {
        {"trusted, through the proxy: CONNECT",
         true,
         certificates.caFile(),
         {"--proxy", ""},
         0,
         "connecting through proxy",
         "CONNECT 127.0.0.1:"},
        {"trust file missing: the handshake fails with curl's text",
         true,
         missing,
         {"--quick", "--wait", "1000"},
         3,
         "curl error 60: ",
         ""},
        {"no trust, but the host's policy turns verification off",
         true,
         "",
         {"--no-verify-peer"},
         0,
         "initialization process is finished successfully",
         ""},
        {"a certificate of another CA, verification on",
         true,
         certificates.otherCaRootFile(),
         {"--quick", "--wait", "1000"},
         3,
         "curl error 60: ",
         ""},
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
        std::vector<std::string> args = {"--data", sample_, "--service",
                                         (row.overHttps ? https : plain)->url()};
        for (const std::string& option : row.options)
            args.push_back(option.empty() ? proxy.url() : option);
        args.insert(args.end(), {"--user", "alice", "--json", "get", "max-open-tabs"});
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

// Options that cannot mean anything over the network are refused before anything starts.
TEST_F(NetworkHostProgram, UsageErrorsWithServiceExitTwo) {
    struct Row {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Row> rows = {
        {{"--service", "127.0.0.1:8080", "get"}, "--service needs an http:// or https:// URL"},
        {{"--service", "http://127.0.0.1:9", "--outage", "5", "get"}, "through its admin API"},
        {{"--service", "http://127.0.0.1:9", "--outage-kind", "401", "get"},
         "through its admin API"},
        {{"--service"}, "--service needs a value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        ProgramRun result = runQoFlags(row.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_THAT(result.err, HasSubstr(row.says));
        EXPECT_THAT(result.err, Not(HasSubstr("LaunchDarkly")));
    }
}

// The environment names the service when the command line does not, as it names the data file.
TEST_F(NetworkHostProgram, TheEnvironmentNamesTheServiceByDefault) {
    auto service = startService();
    ASSERT_TRUE(service->running());
    ASSERT_EQ(admin("PUT", service->url() + "/admin/flags/max-open-tabs", "42").status, 200);
    ProgramRun result = runQoFlags({"--data", sample_, "--json", "get", "max-open-tabs"},
                                   {{"LDSTANDIN_SERVICE_URL", service->url()}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "{\"flag\":\"max-open-tabs\",\"type\":\"int\",\"value\":42}\n");
}

}  // namespace
