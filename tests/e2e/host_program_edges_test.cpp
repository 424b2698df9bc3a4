// The host program at its edges: what the table makes of keys and values that do not fit it, keys
// that hold colons, the watch's own lines where stdout and stderr share one stream, and the relay's
// pauses when they come hundreds of times a second. In process, as a user runs it.

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/QoFlags.h"

namespace {

using qotest::ProgramRun;
using qotest::QoFlags;
using qotest::runQoFlags;
using qotest::Transport;
using ::testing::HasSubstr;
using ::testing::Not;

using HostProgramEdges = qotest::QoFlagsTest<Transport::InProcess>;

// A json read shows JSON text, so that the string "null" is not taken for null and a string
// keeps its quotes; a string read of the same flag shows the bare text.
TEST_F(HostProgramEdges, AJsonReadIsShownAsJsonText) {
    qotest::TempDir scratch;
    const std::string data = scratch.write("flags.json", R"({"flags": {
        "text-null": {"value": "null"},
        "nothing": {"value": null},
        "banner": {"value": "Welcome to Quillet"}
    }})");
    ProgramRun result = runQoFlags({"--data", data, "--quick", "get", "text-null:json",
                                    "nothing:json", "banner:json", "banner", "text-null"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "FLAG                     TYPE    VALUE\n"
              "text-null                json    \"null\"\n"
              "nothing                  json    null\n"
              "banner                   json    \"Welcome to Quillet\"\n"
              "banner                   string  Welcome to Quillet\n"
              "text-null                string  null\n");
}

// A long key widens the key column for the whole table, and a control character in a key or a
// value is escaped, so that each flag keeps one row with its columns in line. JSON lines carry the
// text as it is.
TEST_F(HostProgramEdges, TheTableFitsLongKeysAndEscapesControlCharacters) {
    qotest::TempDir scratch;
    const std::string data = scratch.write("flags.json", R"({"flags": {
        "a-key-that-is-thirty-two-chars-x": {"value": 1},
        "tab\there": {"value": "line one\nline two"},
        "bell": {"value": "\u0007ding\r"},
        "short": {"value": true}
    }})");
    ProgramRun table = runQoFlags({"--data", data, "--quick", "get"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.out,
              "FLAG                             TYPE    VALUE\n"
              "a-key-that-is-thirty-two-chars-x int     1\n"
              "bell                             string  \\u0007ding\\r\n"
              "short                            bool    true\n"
              "tab\\there                        string  line one\\nline two\n");

    // Keys counted in characters, not bytes: "über-flag" is nine columns wide.
    const std::string umlaut = scratch.write("umlaut.json", R"({"flags": {
        "über-flag-with-a-long-name-xyz": {"value": 2},
        "plain": {"value": 3}
    }})");
    ProgramRun wide = runQoFlags({"--data", umlaut, "--quick", "get"});
    EXPECT_EQ(wide.out,
              "FLAG                           TYPE    VALUE\n"
              "plain                          int     3\n"
              "über-flag-with-a-long-name-xyz int     2\n");

    ProgramRun json = runQoFlags({"--data", data, "--quick", "--json", "get", "tab\there"});
    EXPECT_EQ(json.out,
              "{\"flag\":\"tab\\there\",\"type\":\"string\",\"value\":\"line one\\nline two\"}\n");
}

// A type is taken from after the last colon only when it is one of the five names; otherwise the
// whole argument is the key.
TEST_F(HostProgramEdges, AColonEndsTheKeyOnlyBeforeATypeName) {
    qotest::TempDir scratch;
    const std::string data = scratch.write("flags.json", R"({"flags": {
        "team:editor": {"value": true},
        "x:float": {"value": 2.5},
        "new-editor": {"value": false}
    }})");
    ProgramRun result =
        runQoFlags({"--data", data, "--quick", "--json", "get", "team:editor", "team:editor:int",
                    "team:editor:bool", "x:float", "new-editor:colour", "new-editor:bool", "a:"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "{\"flag\":\"team:editor\",\"type\":\"bool\",\"value\":true}\n"
              "{\"absent\":true,\"flag\":\"team:editor\",\"type\":\"int\"}\n"
              "{\"flag\":\"team:editor\",\"type\":\"bool\",\"value\":true}\n"
              "{\"flag\":\"x:float\",\"type\":\"double\",\"value\":2.5}\n"
              "{\"absent\":true,\"flag\":\"new-editor:colour\",\"type\":\"string\"}\n"
              "{\"flag\":\"new-editor\",\"type\":\"bool\",\"value\":false}\n"
              "{\"absent\":true,\"flag\":\"a:\",\"type\":\"string\"}\n");
}

// With stdout and stderr in one stream, as `> file 2>&1` makes them, the first table comes whole
// before the watch says what it watches, whatever the number of flags.
TEST_F(HostProgramEdges, WatchPrintsItsTableBeforeItsCountInOneStream) {
    qotest::TempDir scratch;
    const std::string data = scratch.write("flags.json", R"({"flags": {
        "one": {"value": 1},
        "two": {"value": 2}
    }})");
    const std::string empty = scratch.write("empty.json", R"({"flags": {}})");
    struct Row {
        std::vector<std::string> args;
        std::string table;
        std::string watching;
    };
    const std::string heading = "FLAG                     TYPE    VALUE\n";
    const std::vector<Row> rows = {
        {{"--data", empty, "watch"}, heading, "qo-flags: watching 0 flags; Ctrl-C ends\n"},
        {{"--data", data, "watch", "one"},
         heading + "one                      int     1\n",
         "qo-flags: watching 1 flag; Ctrl-C ends\n"},
        {{"--data", data, "watch"},
         heading + "one                      int     1\n"
                   "two                      int     2\n",
         "qo-flags: watching 2 flags; Ctrl-C ends\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.watching);
        std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" --quick \"$@\" 2>&1",
                                         qotest::qoFlagsProgram()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        qotest::ChildProcess watch(
            args, {}, {"LDSTANDIN_TRUST_FILE", "LDSTANDIN_SERVICE_URL", "LDSTANDIN_FLAG_DATA"});
        ASSERT_TRUE(watch.waitFor("Ctrl-C ends", false, std::chrono::seconds(60))) << watch.out();
        watch.signal(SIGINT);
        EXPECT_EQ(watch.reap(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0);
        EXPECT_THAT(watch.out(), HasSubstr(row.table + row.watching)) << watch.out();
    }
}

// A thread that keeps failing under --quick asks for the longest pause over and over: it is
// announced once, and how often it came is said once the program ends.
TEST_F(HostProgramEdges, ARepeatedPauseIsAnnouncedOnceAndCounted) {
    ProgramRun result = runQoFlags({"--data", sample_, "--quick", "--outage-kind", "unreachable",
                                    "--outage-attempts", "200", "--json", "get", "new-editor"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "{\"flag\":\"new-editor\",\"type\":\"bool\",\"value\":false}\n");
    const std::string& log = result.err;
    // 1 s doubling to 2048 s, then the hour.
    EXPECT_EQ(QoFlags::countOf(log, "qo-flags: the relay pauses an SDK thread for "), 13u) << log;
    EXPECT_EQ(QoFlags::countOf(log, "qo-flags: the relay pauses an SDK thread for 3600 s\n"), 1u);
    EXPECT_THAT(log, ::testing::ContainsRegex(
                         "\nqo-flags: \\.\\.\\. the relay's pause of 3600 s \\(repeated [0-9]+ "
                         "times\\)\n"));
    EXPECT_THAT(log, Not(HasSubstr("(repeated 0 times)")));
}

}  // namespace
