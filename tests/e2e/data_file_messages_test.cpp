// A data file that cannot be served draws the same words from every reader: qo-flags' check
// before any client starts, qo-flag-service at its start and on an edit it refuses, and the SDK
// stand-in's in-process service in the host log. One row per kind of file, each run through all of
// them in a process of its own (the wrapper's state is process-wide).

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/Standin.h>

#include "support/Files.h"
#include "support/FlagService.h"
#include "support/QoFlags.h"
#include "support/ServiceLog.h"
#include "support/WrapperTest.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const char* const kServable = R"({"flags": {"beta": {"value": true}}})";

struct Row {
    const char* name;
    bool directory;  // the path is a folder; otherwise a file holding `text`
    std::string text;
    // What follows the path in the message. A parse error's message ends in the parser's own
    // words; this is the part before them.
    std::string says;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const Row kRows[] = {
    {"a folder", true, "", " is a directory, not a flag data file"},
    {"an empty file", false, "", " is empty"},
    {"white space only", false, " \n\t\r\n", " is empty"},
    {"text that is no JSON", false, "flags: new-editor",
     " is not valid JSON at line 1, column 2: syntax error"},
    {"JSON cut off", false, "{\"flags\": {\"x\": {\"value\": tr",
     " is not valid JSON at line 1, column 29: syntax error"},
    {"a mistake on a later line", false,
     "{\n  \"flags\": {\n    \"beta\": {\"value\": tru},\n    \"tabs\": {\"value\": 8}\n  }\n}",
     " is not valid JSON at line 3, column 26: syntax error"},
    {"JSON nested too deeply", false,
     "{\"flags\": {\"x\": {\"value\": " + std::string(1100, '[') + std::string(1100, ']') + "}}}",
     " is nested too deeply (more than 1024 levels)"},
    {"JSON without a flags object", false, "[{\"flags\": {}}]", " has no \"flags\" object"},
};

class DataFileMessages : public qotest::WrapperTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        if (!qotest::missingFor(qotest::Transport::Network).empty())
            GTEST_SKIP() << qotest::missingFor(qotest::Transport::Network);
        path_ = dir_.file("flags.json");
    }

    // Puts the row's data at the path, in place of whatever is there.
    void makeUnservable() const {
        if (GetParam().directory) {
            fs::remove(path_);
            fs::create_directory(path_);
        } else {
            qotest::writeFile(path_, GetParam().text);
        }
    }

    qotest::TempDir dir_;
    std::string path_;
};

TEST_P(DataFileMessages, EveryReaderSaysTheSame) {
    makeUnservable();

    // qo-flags says it alone and exits before any client starts; its words are the message that
    // every other reader must repeat.
    qotest::ProgramRun checked = qotest::runQoFlags({"--data", path_, "get", "beta"});
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_EQ(checked.out, "");
    ASSERT_THAT(checked.err, StartsWith("qo-flags: " + path_ + GetParam().says));
    ASSERT_EQ(checked.err.back(), '\n');
    const std::string message = checked.err.substr(10, checked.err.size() - 11);
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;

    qotest::ProgramRun refused = qotest::runFlagService({"--data", path_});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "") << "nothing may claim to listen";
    EXPECT_THAT(refused.err,
                HasSubstr("qo-flag-service: cannot serve the data file: " + message + "\n"));

    {
        // A running service refuses the same data saved over what it serves, with a line that
        // carries its time, and goes on serving.
        if (GetParam().directory)
            fs::remove(path_);
        qotest::writeFile(path_, kServable);
        qotest::FlagService service(qotest::FlagService::Config().data(path_));
        ASSERT_TRUE(service.running()) << service.log();
        makeUnservable();
        const std::string line = "qo-flag-service: " + message + "; the flags stay as they were";
        ASSERT_TRUE(service.waitForLog(line)) << service.log();
        const std::string log = service.log();
        const std::size_t begin = log.rfind('\n', log.find(line));
        EXPECT_GE(qotest::loggedMicros(log.substr(begin == std::string::npos ? 0 : begin + 1)), 0)
            << log;
        EXPECT_EQ(service.stop(), 0);
    }

    // The in-process service of the SDK stand-in reads it at every attempt, and the host log has
    // each refusal.
    makeUnservable();
    ldstandin::setDataFile(path_);
    ldstandin::setClientInitWaitLimit(0ms);
    const std::size_t attempts = ldstandin::connectionAttempts();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(ldstandin::waitForConnectionAttempts(attempts + 2, qotest::kPatience));
    EXPECT_FALSE(client.isInitialized());
    EXPECT_THAT(qotest::logTexts(),
                Contains(EndsWith("failed to parse flag data from stream: " + message)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DataFileMessages, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             std::string name;
                             for (const char* c = row.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

}  // namespace
