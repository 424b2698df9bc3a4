// The host program, run as a user runs it: its output, its host log on stderr and its exit status.
// The commands run over both transports, in process and against qo-flag-service on loopback, and
// print the same; what only the in-process service can stage (an outage from the start, the
// signals in its waits) and what comes before any client (usage, the data check, the attribute
// lint) runs in process. What only the network has is in network_host_program_test.cpp.

#include <algorithm>
#include <cctype>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/QoFlags.h"

namespace {

using qotest::FlagSource;
using qotest::ProgramRun;
using qotest::QoFlags;
using qotest::runQoFlags;
using qotest::Transport;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kExamples = qotest::qoFlagsExamples();

// ---- over both transports -----------------------------------------------------------------------

// The flag source of a case, over the transport its parameter names.
class OverATransport : public ::testing::Test {
protected:
    virtual Transport transport() const = 0;

    void SetUp() override {
        const std::string missing = qotest::missingFor(transport());
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    FlagSource& start(FlagSource::Key key = FlagSource::Key::Accepted) {
        source_ = std::make_unique<FlagSource>(transport(), key);
        return *source_;
    }

    std::unique_ptr<FlagSource> source_;
};

// What a user sees for each way of reading: the sample's values, the targets and rules for users
// they match, and a change made on the service (or in the data) before the start. Each table is
// headed by the user it was read for; an empty key is the anonymous user.
struct CommandRow {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string inLog;
    bool maxOpenTabsIs99 = false;  // set for every user before the start
    // Only the in-process service has connected its stream by the time of the reads: the network
    // one connects it after the bulk evaluation that initializes the client.
    std::string inProcessLog = "";
};

void PrintTo(const CommandRow& row, std::ostream* os) {
    *os << row.name;
}

// The key column is as wide as the longest key.
const std::string kEveryFlag =
    "FLAG                      TYPE    VALUE\n"
    "autosave-interval-minutes double  2.5\n"
    "editor-theme              json    {\"accent\":\"#3366ff\",\"name\":\"light\"}\n"
    "max-open-tabs             int     8\n"
    "new-editor                bool    false\n"
    "sidebar-layout            string  wide\n"
    "welcome-banner            string  Welcome to Quillet\n";

std::string withMaxOpenTabs99(std::string table) {
    const std::string eight = "max-open-tabs             int     8\n";
    table.replace(table.find(eight), eight.size(), "max-open-tabs             int     99\n");
    return table;
}

const std::vector<CommandRow> kCommandRows = {
    {"every flag, anonymous user",
     {"get"},
     kEveryFlag,
     "notice: LaunchDarkly client initialization process is finished successfully!"},
    {"every flag the data file names, after a change before the start",
     {"get"},
     withMaxOpenTabs99(kEveryFlag),
     "detail: LaunchDarkly: connecting to stream",
     true},
    // The rollout shares users between its variants by a hash of the flag and user keys, the same
    // in process and on the network.
    {"a rollout puts two users in different variants",
     {"--json", "--user", "alice", "switch-user", "bob", "sidebar-layout"},
     "{\"flag\":\"sidebar-layout\",\"type\":\"string\",\"user\":\"alice\",\"value\":\"compact\"}\n"
     "{\"flag\":\"sidebar-layout\",\"type\":\"string\",\"user\":\"bob\",\"value\":\"wide\"}\n",
     ""},
    {"targeted user, as JSON lines",
     {"--user", "alice", "get", "--json", "new-editor", "max-open-tabs", "editor-theme"},
     "{\"flag\":\"new-editor\",\"type\":\"bool\",\"value\":true}\n"
     "{\"flag\":\"max-open-tabs\",\"type\":\"int\",\"value\":12}\n"
     "{\"flag\":\"editor-theme\",\"type\":\"json\",\"value\":{\"accent\":\"#ff9900\","
     "\"name\":\"dark\"}}\n",
     "",
     false,
     "detail: LaunchDarkly: stream connected"},
    {"a targeted user after a change before the start, and a flag no one holds",
     {"--user", "alice", "--json", "get", "new-editor", "max-open-tabs", "no-such-flag"},
     "{\"flag\":\"new-editor\",\"type\":\"bool\",\"value\":true}\n"
     "{\"flag\":\"max-open-tabs\",\"type\":\"int\",\"value\":99}\n"
     "{\"absent\":true,\"flag\":\"no-such-flag\",\"type\":\"string\"}\n",
     "notice: LaunchDarkly client initialization process is finished successfully!",
     true},
    {"rules on the attribute document from a file",
     {"--user", "zoe", "--attributes", "@" + kExamples + "/user.json", "--json", "get",
      "welcome-banner", "autosave-interval-minutes"},
     "{\"flag\":\"welcome-banner\",\"type\":\"string\",\"value\":\"Willkommen bei Quillet\"}\n"
     "{\"flag\":\"autosave-interval-minutes\",\"type\":\"double\",\"value\":0.5}\n",
     ""},
    {"inline attributes reach the rules",
     {"--user", "zoe", "--attributes", R"([{"COUNTRY":"CH"}])", "--json", "get", "welcome-banner"},
     "{\"flag\":\"welcome-banner\",\"type\":\"string\",\"value\":\"Willkommen bei Quillet\"}\n",
     ""},
    {"a type asked for that the flag does not have, and a flag the data does not hold",
     {"--user", "alice", "--json", "get", "new-editor:int", "no-such-flag"},
     "{\"absent\":true,\"flag\":\"new-editor\",\"type\":\"int\"}\n"
     "{\"absent\":true,\"flag\":\"no-such-flag\",\"type\":\"string\"}\n",
     ""},
    {"offline: the client has no values",
     {"--user", "alice", "--offline", "--json", "get", "new-editor", "max-open-tabs"},
     "{\"absent\":true,\"flag\":\"new-editor\",\"type\":\"bool\"}\n"
     "{\"absent\":true,\"flag\":\"max-open-tabs\",\"type\":\"int\"}\n",
     "qo-flags: offline: flags read their defaults"},
    {"polling",
     {"--user", "alice", "--poll", "--json", "get", "new-editor"},
     "{\"flag\":\"new-editor\",\"type\":\"bool\",\"value\":true}\n",
     "notice: LaunchDarkly: Initialized to polling mode"},
    {"polling after a change before the start",
     {"--user", "alice", "--poll", "--json", "get", "max-open-tabs"},
     "{\"flag\":\"max-open-tabs\",\"type\":\"int\",\"value\":99}\n",
     "notice: LaunchDarkly: Initialized to polling mode",
     true},
    {"switch-user from one user to another",
     {"--user", "bob", "switch-user", "alice", "new-editor", "max-open-tabs", "welcome-banner"},
     "user bob\n"
     "FLAG                     TYPE    VALUE\n"
     "new-editor               bool    false\n"
     "max-open-tabs            int     4\n"
     "welcome-banner           string  Welcome back, Bob\n"
     "\n"
     "user alice\n"
     "FLAG                     TYPE    VALUE\n"
     "new-editor               bool    true\n"
     "max-open-tabs            int     12\n"
     "welcome-banner           string  Welcome to Quillet\n",
     ""},
    {"switch-user to the anonymous user",
     {"--user", "alice", "switch-user", "", "new-editor", "max-open-tabs", "welcome-banner"},
     "user alice\n"
     "FLAG                     TYPE    VALUE\n"
     "new-editor               bool    true\n"
     "max-open-tabs            int     12\n"
     "welcome-banner           string  Welcome to Quillet\n"
     "\n"
     "user (anonymous)\n"
     "FLAG                     TYPE    VALUE\n"
     "new-editor               bool    false\n"
     "max-open-tabs            int     8\n"
     "welcome-banner           string  Welcome to Quillet\n",
     ""},
    {"switch-user as JSON lines: the second read has the values of the new user",
     {"--user", "bob", "--json", "switch-user", "alice", "new-editor", "welcome-banner"},
     "{\"flag\":\"new-editor\",\"type\":\"bool\",\"user\":\"bob\",\"value\":false}\n"
     "{\"flag\":\"welcome-banner\",\"type\":\"string\",\"user\":\"bob\",\"value\":"
     "\"Welcome back, Bob\"}\n"
     "{\"flag\":\"new-editor\",\"type\":\"bool\",\"user\":\"alice\",\"value\":true}\n"
     "{\"flag\":\"welcome-banner\",\"type\":\"string\",\"user\":\"alice\",\"value\":"
     "\"Welcome to Quillet\"}\n",
     ""},
};

class HostProgramCommand : public OverATransport,
                           public ::testing::WithParamInterface<std::tuple<CommandRow, Transport>> {
protected:
    Transport transport() const override { return std::get<1>(GetParam()); }
};

TEST_P(HostProgramCommand, PrintsTheValuesTheServiceHolds) {
    const CommandRow& row = std::get<0>(GetParam());
    FlagSource& source = start();
    ASSERT_TRUE(source.ready()) << source.problem();
    if (row.maxOpenTabsIs99) {
        ASSERT_TRUE(source.set("max-open-tabs", 99));
    }
    ProgramRun result = runQoFlags(source.args(row.args));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, row.out);
    EXPECT_THAT(result.err, HasSubstr(row.inLog));
    if (transport() == Transport::InProcess) {
        EXPECT_THAT(result.err, HasSubstr(row.inProcessLog));
    }
    // Over the network the values came from the service; an offline client asks it nothing.
    const bool offline = std::find(row.args.begin(), row.args.end(), "--offline") != row.args.end();
    if (source.service() && !offline) {
        EXPECT_TRUE(source.service()->waitForLog("POST /ofrep/v1/evaluate/flags 200"))
            << source.service()->log();
    }
}

// "every flag, anonymous user" over InProcess: EveryFlagAnonymousUser_InProcess.
std::string commandCaseName(
    const ::testing::TestParamInfo<std::tuple<CommandRow, Transport>>& row) {
    std::string name;
    bool wordStarts = true;
    for (const char* at = std::get<0>(row.param).name; *at; ++at) {
        const unsigned char c = static_cast<unsigned char>(*at);
        if (!std::isalnum(c)) {
            wordStarts = true;
            continue;
        }
        name += wordStarts ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
        wordStarts = false;
    }
    return name + "_" + qotest::transportName(std::get<1>(row.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostProgramCommand,
                         ::testing::Combine(::testing::ValuesIn(kCommandRows),
                                            ::testing::Values(Transport::InProcess,
                                                              Transport::Network)),
                         commandCaseName);

class HostProgramOver : public OverATransport, public ::testing::WithParamInterface<Transport> {
protected:
    Transport transport() const override { return GetParam(); }
};

// Each change of a watched flag is printed as it reaches the client, a deleted flag reads as
// absent, and Ctrl-C ends the watch through its own close.
TEST_P(HostProgramOver, WatchPrintsEachChangeAndCtrlCEndsIt) {
    FlagSource& source = start();
    ASSERT_TRUE(source.ready()) << source.problem();
    QoFlags watch(
        source.args({"--user", "alice", "--quick", "watch", "max-open-tabs", "new-editor"}));
    ASSERT_TRUE(watch.waitFor("Ctrl-C ends", true)) << watch.err();
    ASSERT_TRUE(watch.waitFor("stream connected", true)) << watch.err();
    EXPECT_THAT(watch.out(), HasSubstr("max-open-tabs            int     12\n"));

    ASSERT_TRUE(source.set("max-open-tabs", 20));
    ASSERT_TRUE(watch.waitFor("max-open-tabs            int     20  (changed)\n", false))
        << watch.out() << watch.err();
    ASSERT_TRUE(source.remove("max-open-tabs"));
    ASSERT_TRUE(watch.waitFor("max-open-tabs            int     (absent)  (deleted)\n", false))
        << watch.out() << watch.err();

    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 0);
    EXPECT_THAT(watch.err(), HasSubstr("qo-flags: stopping"));
    // new-editor did not change for alice: no line for it beyond the first table.
    EXPECT_EQ(QoFlags::countOf(watch.out(), "new-editor"), 1u) << watch.out();
}

// A key the service refuses: the SDK gives up at once, and the client that started but never
// initialized ends with its own status, after showing that it has no values.
TEST_P(HostProgramOver, ARefusedKeyLeavesTheClientUninitializedAndExitsThree) {
    FlagSource& source = start(FlagSource::Key::Refused);
    ASSERT_TRUE(source.ready()) << source.problem();
    ProgramRun result = runQoFlags(source.args({"--quick", "--wait", "1000", "get", "new-editor"}));
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_EQ(result.out,
              "FLAG                     TYPE    VALUE\n"
              "new-editor               bool    (absent)\n");
    // The network service may say in parentheses why it refused.
    EXPECT_THAT(result.err, ContainsRegex("curl response code 401[^\n]* for stream"));
    EXPECT_THAT(result.err, HasSubstr("streaming failed with unrecoverable error, giving up"));
    EXPECT_THAT(result.err, HasSubstr("notice: LaunchDarkly client initialization process is not "
                                      "finished successfully!"));
    EXPECT_THAT(result.err, HasSubstr("qo-flags: the client started but did not initialize"));
    if (source.service()) {
        EXPECT_TRUE(source.service()->waitForLog("POST /ofrep/v1/evaluate/flags 401"))
            << source.service()->log();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, HostProgramOver,
                         ::testing::Values(Transport::InProcess, Transport::Network),
                         [](const ::testing::TestParamInfo<Transport>& row) {
                             return std::string(qotest::transportName(row.param));
                         });

// ---- in process ---------------------------------------------------------------------------------

using HostProgram = qotest::QoFlagsTest<Transport::InProcess>;

// An outage from the start: the stream fails, the client falls back to polling, the repeated
// poll failures are dropped from the host log and pause the SDK thread ever longer, and the client
// starts once the service is back.
TEST_F(HostProgram, OutageShowsThrottledRepeatsTheFallbackAndRecovery) {
    ProgramRun result = runQoFlags({"--data", sample_, "--user", "alice", "--quick",
                                    "--outage-attempts", "24", "--json", "get", "new-editor"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "{\"flag\":\"new-editor\",\"type\":\"bool\",\"value\":true}\n");

    const std::string& log = result.err;
    EXPECT_THAT(log, HasSubstr("error: LaunchDarkly: streaming failed with recoverable error, "
                               "backing off"));
    EXPECT_EQ(QoFlags::countOf(log, "warning: LaunchDarkly: poll failed will retry again"), 1u);
    std::size_t failedPolls =
        QoFlags::countOf(log,
                         "error: LaunchDarkly: polling request returned error "
                         "code 503");
    // A length repeated in a row is announced once, and its repeats are counted in a line of
    // their own.
    std::size_t pauses = QoFlags::countOf(log, "qo-flags: the relay pauses an SDK thread for ");
    const std::string repeated = " (repeated ";
    for (std::size_t at = log.find(repeated); at != std::string::npos;
         at = log.find(repeated, at + 1))
        pauses += std::stoul(log.substr(at + repeated.size()));
    EXPECT_EQ(pauses, failedPolls - 1) << log;

    std::vector<std::string> inOrder = {
        "notice: LaunchDarkly: Set to polling mode",
        "qo-flags: the relay pauses an SDK thread for 1 s\n",
        "qo-flags: the relay pauses an SDK thread for 2 s\n",
        "qo-flags: the relay pauses an SDK thread for 4 s\n",
        "qo-flags: the flag service is back",
        "detail: LaunchDarkly: poll succeeded",
        "notice: LaunchDarkly client initialization process is finished successfully!",
    };
    std::size_t at = 0;
    for (const std::string& part : inOrder) {
        std::size_t found = log.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << log;
        at = found;
    }
}

TEST_F(HostProgram, UnknownEnvironmentExitsOneWithTheBugAlert) {
    ProgramRun result = runQoFlags({"--data", sample_, "--env", "qa", "get"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("bug alert: false && _DNGI(\"Unkonwn application type\") in "
                                      "Qo::LDCSDKWrapper::init"));
    EXPECT_THAT(result.err, HasSubstr("qo-flags: the flag client did not start\n"
                                      "qo-flags: unknown environment \"qa\": use production, "
                                      "staging, dev or fdev\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("LaunchDarkly: connecting")));
}

TEST_F(HostProgram, UsageErrorsExitTwoAndSayWhy) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string kOutagesOfTheService =
        "qo-flags: --outage, --outage-attempts and --outage-kind stage outages of the in-process "
        "service; stage those of a network service through its admin API";
    const std::vector<Row> rows = {
        {{}, "qo-flags: no command given"},
        {{"list"}, "qo-flags: unknown command list"},
        {{"--verbose", "get"}, "qo-flags: unknown option --verbose"},
        {{"get", "--user"}, "qo-flags: --user needs a value"},
        {{"--wait", "soon", "get"}, "qo-flags: --wait needs a whole number"},
        // The library waits at least a second: a shorter wait is refused, not silently raised.
        {{"--wait", "500", "get"},
         "qo-flags: --wait needs a whole number from 1000 to 3600000, not \"500\""},
        {{"--wait", "0", "get"}, "qo-flags: --wait needs a whole number from 1000 to 3600000"},
        {{"--wait", "3600001", "get"},
         "qo-flags: --wait needs a whole number from 1000 to 3600000"},
        {{"--outage", "0", "get"}, "qo-flags: --outage needs a whole number from 1"},
        {{"--outage", "3", "--outage-attempts", "3", "get"},
         "qo-flags: --outage and --outage-attempts exclude each other"},
        {{"--outage-kind", "slow", "get"}, "qo-flags: --outage-kind is 503, unreachable or 401"},
        // Alone it would stage nothing.
        {{"--outage-kind", "401", "get", "new-editor"},
         "qo-flags: --outage-kind says how the service is down: give --outage or "
         "--outage-attempts as well"},
        {{"switch-user"}, "qo-flags: switch-user needs the key of the user to switch to"},
        {{"get", ":int"}, "qo-flags: empty flag key in \":int\""},
        {{"--attributes", "@/nonexistent/attributes.json", "get"},
         "qo-flags: cannot read /nonexistent/attributes.json: No such file or directory\n"},
        // Both open, and every read fails: neither is an empty document.
        {{"--attributes", "@/", "get"}, "qo-flags: cannot read /: Is a directory\n"},
        {{"--switch-attributes", "@/proc/self/mem", "switch-user", "bob"},
         "qo-flags: cannot read /proc/self/mem: Input/output error\n"},
        // Options that cannot mean anything over the network are refused before anything starts.
        {{"--service", "127.0.0.1:8080", "get"},
         "qo-flags: --service needs an http:// or https:// URL, not \"127.0.0.1:8080\""},
        {{"--service", "http://127.0.0.1:9", "--outage", "5", "get"}, kOutagesOfTheService},
        {{"--service", "http://127.0.0.1:9", "--outage-kind", "401", "get"}, kOutagesOfTheService},
        {{"--service"}, "qo-flags: --service needs a value"},
        // The SDK adds the OFREP paths itself: a URL that holds them would be answered 404 until
        // the waits ran out.
        {{"--service", "http://127.0.0.1:9/ofrep", "get"},
         "qo-flags: --service takes the service's base URL, without /ofrep: http://127.0.0.1:9, "
         "not \"http://127.0.0.1:9/ofrep\"\n"},
        {{"--service", "https://127.0.0.1:9/ofrep/v1", "get"},
         "qo-flags: --service takes the service's base URL, without /ofrep: https://127.0.0.1:9,"},
        {{"--service", "http://127.0.0.1:9/flags/ofrep/v1/evaluate/flags?x=1", "get"},
         "qo-flags: --service takes the service's base URL, without /ofrep: "
         "http://127.0.0.1:9/flags,"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args) + ": " + row.message);
        ProgramRun result = runQoFlags(row.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, StartsWith(row.message));
        EXPECT_THAT(result.err, EndsWith("\nTry 'qo-flags --help' for more information.\n"));
        // A usage error is found before any client starts.
        EXPECT_THAT(result.err, Not(HasSubstr("LaunchDarkly")));
    }
}

TEST_F(HostProgram, HelpDescribesTheCommandsAndExitsZero) {
    ProgramRun result = runQoFlags({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.out, StartsWith("usage: qo-flags [options] <command>"));
    for (const char* part : {"get [FLAG[:TYPE]...]", "watch", "switch-user KEY", "--outage",
                             // how the constructor's wait and --wait add up
                             "The constructor", "up to 10 s + MS",
                             // every exit status
                             "  3    the client started but did not initialize",
                             "  130  ended by SIGINT (Ctrl-C), 143 by SIGTERM", "(absent)"})
        EXPECT_THAT(result.out, HasSubstr(part));
    EXPECT_EQ(result.err, "");
}

// A flag the client has no value for is shown as absent. Values that equal a default of either
// read (false and true, 0 and 1, "" and "-", null and []) are still values.
TEST_F(HostProgram, AFlagTheClientLacksIsAbsentNotADefault) {
    qotest::TempDir scratch;
    const std::string data = scratch.write("flags.json", R"({"flags": {
        "empty-text": {"value": ""},
        "dash": {"value": "-"},
        "off": {"value": false},
        "on": {"value": true},
        "zero": {"value": 0},
        "one": {"value": 1},
        "nothing": {"value": null},
        "no-list": {"value": []},
        "no-value": {"targets": {"alice": 1}}
    }})");
    ProgramRun json = runQoFlags({"--data", data, "--quick", "--json", "get", "empty-text", "dash",
                                  "off", "on", "zero", "one", "one:double", "nothing", "no-list",
                                  "no-value", "missing", "missing:json", "on:string"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"flag\":\"empty-text\",\"type\":\"string\",\"value\":\"\"}\n"
              "{\"flag\":\"dash\",\"type\":\"string\",\"value\":\"-\"}\n"
              "{\"flag\":\"off\",\"type\":\"bool\",\"value\":false}\n"
              "{\"flag\":\"on\",\"type\":\"bool\",\"value\":true}\n"
              "{\"flag\":\"zero\",\"type\":\"int\",\"value\":0}\n"
              "{\"flag\":\"one\",\"type\":\"int\",\"value\":1}\n"
              "{\"flag\":\"one\",\"type\":\"double\",\"value\":1.0}\n"
              "{\"flag\":\"nothing\",\"type\":\"json\",\"value\":null}\n"
              "{\"flag\":\"no-list\",\"type\":\"json\",\"value\":[]}\n"
              "{\"absent\":true,\"flag\":\"no-value\",\"type\":\"string\"}\n"
              "{\"absent\":true,\"flag\":\"missing\",\"type\":\"string\"}\n"
              "{\"absent\":true,\"flag\":\"missing\",\"type\":\"json\"}\n"
              "{\"absent\":true,\"flag\":\"on\",\"type\":\"string\"}\n");

    ProgramRun table = runQoFlags({"--data", data, "--quick", "get", "empty-text", "missing"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.out,
              "FLAG                     TYPE    VALUE\n"
              "empty-text               string  \n"
              "missing                  string  (absent)\n");
}

// Data that cannot be served fails at once, with one line that says why, before any client
// starts. What the data holds is said in the words of every reader (data_file_messages_test.cpp);
// these are the files qo-flags cannot read at all.
TEST_F(HostProgram, DataThatCannotBeServedExitsOneAtOnce) {
    qotest::TempDir scratch;
    struct Row {
        std::string data;
        std::string error;
    };
    const std::vector<Row> rows = {
        {scratch.path() + "/missing.json",
         "cannot read " + scratch.path() + "/missing.json: No such file or directory"},
        // Opens, but every read fails: a file that cannot be read even by root.
        {"/proc/self/mem", "cannot read /proc/self/mem: Input/output error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data);
        ProgramRun result = runQoFlags({"--data", row.data, "get", "new-editor"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "qo-flags: " + row.error + "\n");
    }
}

// The library ignores what it cannot use in an attribute document without a word; the program
// says what, and what the document must look like, and goes on.
TEST_F(HostProgram, AttributesTheLibraryIgnoresDrawAWarning) {
    const std::string format =
        "qo-flags: the attribute document is a JSON array of objects, each one setting: "
        "{\"USER_EMAIL\": TEXT} (with \"isPrivate\": true to keep the e-mail private), "
        "{\"COUNTRY\": TEXT} or {\"custom\": {NAME: VALUE, ...}}; see examples/README.md\n";
    struct Row {
        std::string attributes;
        std::vector<std::string> warnings;  // without the "qo-flags: warning: --attributes " lead
    };
    const std::vector<Row> rows = {
        {"USER_EMAIL=alice@example.com", {"is not JSON: it is ignored"}},
        {R"({"COUNTRY": "DE"})", {"is an object, not an array: it is ignored"}},
        {std::string(600, '[') + std::string(600, ']'),
         {"is nested too deeply to be read: it is ignored"}},
        {R"(["DE", {"country": "DE"}])",
         {"element 1 is a string, not an object: ignored",
          "element 2 holds none of USER_EMAIL, COUNTRY, custom (letter case counts): ignored"}},
        {R"([{"USER_EMAIL": "a@example.com", "COUNTRY": "DE", "isPrivate": "yes"}])",
         {"element 1: COUNTRY is ignored beside USER_EMAIL: give it an element of its own",
          "element 1: isPrivate is a string, not true or false: ignored"}},
        {R"([{"COUNTRY": 49, "isPrivate": true}, {"custom": ["beta"], "language": "de"}])",
         {"element 1: COUNTRY is a number, not text: the empty text is set instead",
          "element 1: isPrivate is ignored beside COUNTRY",
          "element 2: custom is an array, not an object: the SDK is given it as it is",
          "element 2: language is ignored beside custom"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attributes);
        ProgramRun result = runQoFlags({"--data", sample_, "--quick", "--user", "zoe",
                                        "--attributes", row.attributes, "get", "new-editor"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out,
                  "FLAG                     TYPE    VALUE\n"
                  "new-editor               bool    false\n");
        std::string expected;
        for (const std::string& warning : row.warnings)
            expected += "qo-flags: warning: --attributes " + warning + "\n";
        expected += format;
        EXPECT_THAT(result.err, StartsWith(expected));
    }

    // What the library reads draws no warning, and neither does --switch-attributes then.
    ProgramRun sample =
        runQoFlags({"--data", sample_, "--quick", "--attributes", "@" + kExamples + "/user.json",
                    "--switch-attributes", "[]", "switch-user", "bob", "new-editor"});
    EXPECT_EQ(sample.exitCode, 0) << sample.err;
    EXPECT_THAT(sample.err, Not(HasSubstr("warning: --")));
    ProgramRun switched = runQoFlags({"--data", sample_, "--quick", "--switch-attributes", "{}",
                                      "switch-user", "bob", "new-editor"});
    EXPECT_THAT(switched.err,
                HasSubstr("qo-flags: warning: --switch-attributes is an object, not an array"));
}

// SIGINT and SIGTERM end the program at once wherever it waits, and close the client first:
// nothing is printed after the close, no flag table either, and the status tells the signal.
TEST_F(HostProgram, SignalsEndAtOnceAndCloseTheClient) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string reached;  // on stderr once the program waits where the row means
        int signal;
        int status;
    };
    const std::vector<Row> rows = {
        // The service is down and the start is not cut short: the constructor waits in the SDK.
        {"SIGINT in the constructor's start-up wait",
         {"--outage", "3600", "get", "new-editor"},
         "detail: LaunchDarkly: connecting to stream",
         SIGINT,
         130},
        {"SIGTERM in the constructor's start-up wait",
         {"--outage", "3600", "get", "new-editor"},
         "detail: LaunchDarkly: connecting to stream",
         SIGTERM,
         143},
        // The constructor returns at once; the program waits for the initialization while the
        // SDK keeps failing.
        {"SIGINT in an outage, waiting for the initialization",
         {"--quick", "--outage", "3600", "get", "new-editor"},
         "qo-flags: the relay pauses an SDK thread for ",
         SIGINT,
         130},
        // The relay holds an SDK thread in a pause: the close must not wait for it.
        {"SIGTERM while the relay pauses an SDK thread",
         {"--outage-kind", "unreachable", "--outage", "3600", "switch-user", "bob", "new-editor"},
         "qo-flags: the relay pauses an SDK thread for 1 s\n",
         SIGTERM,
         143},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--data", sample_};
        args.insert(args.end(), row.args.begin(), row.args.end());
        QoFlags program(args);
        ASSERT_TRUE(program.waitFor(row.reached, true)) << program.err();
        program.signal(row.signal);
        EXPECT_EQ(program.finish(), row.status) << program.err();
        const std::string name = row.signal == SIGINT ? "SIGINT" : "SIGTERM";
        // The SDK's thread may still log while it stops; nothing comes after the close.
        EXPECT_THAT(program.err(), HasSubstr("\nqo-flags: " + name + ": closing the client\n"));
        EXPECT_THAT(program.err(), EndsWith("\nqo-flags: the client is closed\n"));
        EXPECT_EQ(program.out(), "");
    }
}

}  // namespace
