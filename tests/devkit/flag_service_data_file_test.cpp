// qo-flag-service and its data file, however it is deployed: written in place, renamed over, a
// link swapped, a Kubernetes ConfigMap volume updated, a link to a file elsewhere, the folder moved
// away and made anew, the file deleted and restored. Each change is served, and the ones that take
// the data away are told in the log while the last flags read stay served.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Files.h"
#include "support/FlagService.h"
#include "support/HttpClient.h"
#include "support/ServiceLog.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qotest::FlagService;

// The line that tells a new version is served.
std::string reloaded(int version) {
    return "qo-flag-service: data file reloaded: version " + std::to_string(version);
}

std::string dataWithRatio(int ratio) {
    return json{{"flags", {{"ratio", {{"value", ratio}}}}}}.dump();
}

void writeText(const fs::path& path, const std::string& text) {
    qotest::writeFile(path.string(), text);
}

// Replaces `link` by a link to `target` in one rename, as deployment tools swap links: the path
// never leads nowhere.
void swapLink(const fs::path& link, const fs::path& target) {
    const fs::path swapping = link.parent_path() / (link.filename().string() + "_tmp");
    fs::create_symlink(target, swapping);
    fs::rename(swapping, link);
}

// A way of putting a new version of the data at `dataFile` (a path under the test's folder):
// `first` makes the first one, `next` each later one. `number` tells the versions apart.
struct Deployment {
    const char* name;
    std::function<void(const fs::path& dataFile, int number, const std::string& text)> first;
    std::function<void(const fs::path& dataFile, int number, const std::string& text)> next;
};

// A ConfigMap volume: every version in a timestamped folder, "..data" linking to the current one
// and the file a link through "..data". An update makes the new folder, swaps "..data" over to it
// and removes the old folder; no event ever names the file.
fs::path configMapVersion(const fs::path& dataFile, int number, const std::string& text) {
    const fs::path folder =
        dataFile.parent_path() / ("..2026_12_25_10_00_0" + std::to_string(number) + ".123");
    fs::create_directory(folder);
    writeText(folder / dataFile.filename(), text);
    swapLink(dataFile.parent_path() / "..data", folder.filename());
    return folder;
}

const Deployment kDeployments[] = {
    {"written in place",
     [](const fs::path& file, int, const std::string& text) { writeText(file, text); },
     [](const fs::path& file, int, const std::string& text) { writeText(file, text); }},
    {"renamed over",
     [](const fs::path& file, int, const std::string& text) { writeText(file, text); },
     [](const fs::path& file, int, const std::string& text) {
         writeText(file.string() + ".saving", text);
         fs::rename(file.string() + ".saving", file);
     }},
    {"a link swapped to the next version beside it",
     [](const fs::path& file, int number, const std::string& text) {
         const std::string version = "v" + std::to_string(number) + ".json";
         writeText(file.parent_path() / version, text);
         fs::create_symlink(version, file);
     },
     [](const fs::path& file, int number, const std::string& text) {
         const std::string version = "v" + std::to_string(number) + ".json";
         writeText(file.parent_path() / version, text);
         swapLink(file, version);
     }},
    {"a ConfigMap volume",
     [](const fs::path& file, int number, const std::string& text) {
         configMapVersion(file, number, text);
         fs::create_symlink(fs::path("..data") / file.filename(), file);
     },
     [](const fs::path& file, int number, const std::string& text) {
         const fs::path old = fs::read_symlink(file.parent_path() / "..data");
         configMapVersion(file, number, text);
         fs::remove_all(file.parent_path() / old);
     }},
    {"a link to a file of another folder, edited there in place",
     [](const fs::path& file, int, const std::string& text) {
         const fs::path real = file.parent_path().parent_path() / "etc" / "flags.json";
         fs::create_directory(real.parent_path());
         writeText(real, text);
         fs::create_symlink(fs::path("..") / "etc" / "flags.json", file);
     },
     [](const fs::path& file, int, const std::string& text) {
         writeText(file.parent_path().parent_path() / "etc" / "flags.json", text);
     }},
};

class DataFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::path(dir_.path()) / "data";
        fs::create_directory(folder_);
        dataFile_ = folder_ / "flags.json";
    }
    void startService() {
        service_ = std::make_unique<FlagService>(FlagService::Config().data(dataFile_.string()));
        ASSERT_TRUE(service_->running()) << service_->firstLine() << service_->log();
    }
    void TearDown() override {
        if (service_) {
            EXPECT_EQ(service_->stop(), 0) << service_->log();
        }
    }

    json served() const {
        auto answer = qotest::httpPost(service_->url() + "/ofrep/v1/evaluate/flags/ratio",
                                       R"({"context": {"targetingKey": "a"}})");
        return json::parse(answer.body, nullptr, false).value("value", json());
    }

    // Waits for the log line holding `text`, which must carry the time it happened; the line.
    std::string timedLine(const std::string& text) {
        EXPECT_TRUE(service_->waitForLog(text)) << service_->log();
        const std::string log = service_->log();
        const std::size_t at = log.find(text);
        if (at == std::string::npos)
            return "";
        const std::size_t begin =
            log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const std::string line = log.substr(begin, log.find('\n', at) - begin);
        EXPECT_GE(qotest::loggedMicros(line), 0) << line;
        return line;
    }

    qotest::TempDir dir_;
    fs::path folder_;
    fs::path dataFile_;
    std::unique_ptr<FlagService> service_;
};

TEST_F(DataFile, EveryWayOfDeployingANewVersionIsServed) {
    for (const Deployment& deployment : kDeployments) {
        SCOPED_TRACE(deployment.name);
        fs::remove_all(folder_);
        fs::remove_all(folder_.parent_path() / "etc");
        fs::create_directory(folder_);
        deployment.first(dataFile_, 1, dataWithRatio(1));
        startService();
        // One version after the other, each served before the next is deployed.
        for (int number = 2; number <= 4; ++number) {
            deployment.next(dataFile_, number, dataWithRatio(number));
            ASSERT_TRUE(service_->waitForLog(reloaded(number))) << service_->log();
            EXPECT_EQ(served(), number);
        }
        EXPECT_EQ(service_->stop(), 0);
        service_.reset();
    }
}

// What takes the data away is told, the last flags read stay served meanwhile, and the data is
// served again once it is back, from where the path leads then.
TEST_F(DataFile, DataTakenAwayIsToldAndServedAgainOnceItIsBack) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& folder)> takeAway;
        // The line it draws, FOLDER for the folder: any of these, all ending alike. A folder
        // removed with what it holds may be found missing before its own end is reported, and
        // then "is gone" (after a line for the file, perhaps).
        std::vector<std::string> told;
        std::string ending;
        std::function<void(const fs::path& folder)> makeRoom;
    };
    const std::string lastRead = ": serving the last flags read (version 1)";
    const std::string folderLine = "the data file's folder FOLDER ";
    const std::string untilBack = lastRead + " until it is back";
    const Row rows[] = {
        {"the file deleted and written again",
         [](const fs::path& folder) { fs::remove(folder / "flags.json"); },
         {"the data file FOLDER/flags.json was removed" + lastRead},
         lastRead,
         [](const fs::path&) {}},
        {"the folder moved away and made anew",
         [](const fs::path& folder) { fs::rename(folder, folder.string() + ".old"); },
         {folderLine + "was moved away" + untilBack},
         untilBack,
         [](const fs::path& folder) { fs::create_directory(folder); }},
        {"the folder removed and made anew",
         [](const fs::path& folder) { fs::remove_all(folder); },
         {folderLine + "was removed" + untilBack, folderLine + "is gone" + untilBack},
         untilBack,
         [](const fs::path& folder) { fs::create_directory(folder); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder_.string() + ".old");
        writeText(dataFile_, dataWithRatio(1));
        startService();

        row.takeAway(folder_);
        const std::string line = timedLine(row.ending);
        std::vector<::testing::Matcher<std::string>> told;
        for (std::string text : row.told) {
            text.replace(text.find("FOLDER"), 6, folder_.string());
            told.push_back(::testing::EndsWith("qo-flag-service: " + text));
        }
        EXPECT_THAT(line, ::testing::AnyOfArray(told));
        EXPECT_EQ(served(), 1);

        row.makeRoom(folder_);
        writeText(dataFile_, dataWithRatio(2));
        timedLine("the data file " + dataFile_.string() + " is back");
        ASSERT_TRUE(service_->waitForLog(reloaded(2))) << service_->log();
        EXPECT_EQ(served(), 2);

        // The folder that went away is none of the service's now: an edit there makes no version,
        // as the next version's number shows.
        if (fs::exists(folder_.string() + ".old"))
            writeText(folder_.string() + ".old/flags.json", dataWithRatio(7));
        writeText(dataFile_, dataWithRatio(3));
        ASSERT_TRUE(service_->waitForLog(reloaded(3))) << service_->log();
        EXPECT_EQ(served(), 3);
        EXPECT_THAT(service_->log(), ::testing::Not(::testing::HasSubstr("version 4")));

        EXPECT_EQ(service_->stop(), 0);
        service_.reset();
    }
}

}  // namespace
