// qo-flag-service's change stream: one refetchEvaluation, with the data version as its id, for
// every change of the data (through the admin API or an edit of the file), heartbeats while
// idle, and nothing missed by a client that connects or reconnects late.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/FlagService.h"
#include "support/HttpClient.h"

namespace {

using nlohmann::json;
using qotest::FlagService;
using qotest::httpRequest;
using qotest::SseReader;
using ::testing::HasSubstr;

const char* const kData = R"({"flags": {"ratio": {"value": 2.5}, "tabs": {"value": 8}}})";

std::string dataWithRatio(double ratio) {
    return json{{"flags", {{"ratio", {{"value", ratio}}}, {"tabs", {{"value", 8}}}}}}.dump();
}

class StreamTest : public ::testing::Test {
protected:
    void start(int heartbeatMillis = 0) {
        dataFile_ = dir_.write("flags.json", kData);
        service_ = std::make_unique<FlagService>(
            FlagService::Config().data(dataFile_).heartbeatMillis(heartbeatMillis));
        ASSERT_TRUE(service_->running()) << service_->firstLine() << service_->log();
    }
    void TearDown() override {
        if (service_) {
            EXPECT_EQ(service_->stop(), 0) << service_->log();
        }
    }

    std::string url(const std::string& path) const { return service_->url() + path; }
    std::string events() const { return url("/ofrep/v1/events"); }

    // Changes a flag through the admin API: the new data version.
    std::uint64_t put(const std::string& flag, const std::string& body) {
        auto response = httpRequest({"PUT", url("/admin/flags/" + flag), body, {}, "", 30000});
        EXPECT_EQ(response.status, 200) << response.body;
        return json::parse(response.body, nullptr, false).value("version", std::uint64_t{0});
    }

    // The stream's next event must announce `version`, and nothing may come before it.
    void expectRefetch(SseReader& stream, std::uint64_t version) {
        auto event = stream.nextEvent();
        ASSERT_TRUE(event) << "no event for version " << version;
        EXPECT_EQ(event->id, std::to_string(version));
        EXPECT_EQ(event->event, "message");
        json data = json::parse(event->data, nullptr, false);
        EXPECT_EQ(data["type"], "refetchEvaluation") << event->data;
        EXPECT_TRUE(data["lastModified"].is_number_integer()) << event->data;
    }

    qotest::TempDir dir_;
    std::string dataFile_;
    std::unique_ptr<FlagService> service_;
};

TEST_F(StreamTest, EachAdminChangeSendsOneRefetchWithTheNewVersionAsItsId) {
    start();
    SseReader stream(events());
    ASSERT_EQ(stream.waitForStatus(), 200);
    // Each change is announced once: the event after the first is the second's. Each is read
    // before the next change is made, since changes that come before the stream could write the
    // first are announced by one event, the newest version's.
    std::uint64_t first = put("ratio", "3.5");
    expectRefetch(stream, first);
    std::uint64_t second = put("tabs", R"({"value": 9, "targets": {"alice": 12}})");
    EXPECT_EQ(second, first + 1);
    expectRefetch(stream, second);

    // A change that leaves the data as it was is no change.
    EXPECT_EQ(put("tabs", R"({"value": 9, "targets": {"alice": 12}})"), second);
    auto deleted = httpRequest({"DELETE", url("/admin/flags/tabs"), "", {}, "", 30000});
    ASSERT_EQ(deleted.status, 200);
    expectRefetch(stream, second + 1);
}

TEST_F(StreamTest, EachEditOfTheDataFileSendsOneRefetch) {
    start();
    SseReader stream(events());
    ASSERT_EQ(stream.waitForStatus(), 200);
    // Each step waits for what it must cause before the next one writes, so that the service
    // reads each content in turn. Refused data shows in the log only. Unchanged data shows
    // nowhere; the next change's id proves it sent nothing.
    struct Step {
        const char* name;
        bool renameOver;  // as editors save: a new file renamed over the old one
        std::string text;
        bool changes;
        const char* refusal;  // the log's reason when the data is refused
    };
    const Step steps[] = {
        {"written in place", false, dataWithRatio(1.5), true, nullptr},
        {"renamed over", true, dataWithRatio(0.5), true, nullptr},
        {"rewritten unchanged", false, dataWithRatio(0.5), false, nullptr},
        {"not JSON", false, "{\"flags\": ", false, "is not valid JSON at line 1, column 11: "},
        {"no flags object", true, R"({"flag": {}})", false,
         "has no \"flags\" object; the flags stay as they were"},
        {"valid again", true, dataWithRatio(4.5), true, nullptr},
    };
    std::uint64_t version = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.renameOver)
            dir_.replace("flags.json", step.text);
        else
            dir_.write("flags.json", step.text);
        if (step.changes)
            expectRefetch(stream, ++version);
        if (step.refusal) {
            EXPECT_TRUE(service_->waitForLog(step.refusal));
        }
    }
    auto evaluated = qotest::httpPost(url("/ofrep/v1/evaluate/flags/ratio"),
                                      R"({"context": {"targetingKey": "a"}})");
    EXPECT_EQ(json::parse(evaluated.body, nullptr, false)["value"], 4.5);
}

TEST_F(StreamTest, AnIdleStreamGetsHeartbeatComments) {
    start(20);
    SseReader stream(events());
    ASSERT_EQ(stream.waitForStatus(), 200);
    for (int i = 0; i < 3; ++i) {
        auto block = stream.nextBlock();
        ASSERT_TRUE(block);
        EXPECT_FALSE(block->isEvent());
        EXPECT_THAT(block->comments, ::testing::ElementsAre("heartbeat"));
    }
    // Heartbeats do not delay a change.
    expectRefetch(stream, put("ratio", "7"));
}

TEST_F(StreamTest, AClientThatConnectsAfterAChangeHearsOfItAtOnce) {
    start();
    auto answer =
        qotest::httpPost(url("/ofrep/v1/evaluate/flags"), R"({"context": {"targetingKey": "a"}})");
    std::string announced =
        url(json::parse(answer.body, nullptr, false)["eventStreams"][0]["endpoint"]["requestUri"]
                .get<std::string>());
    std::uint64_t changed = put("ratio", "9.5");
    // What the client tells of the last event it saw: nothing, an old id, or the newest.
    enum class LastEventId { None, Old, Newest };
    struct Case {
        const char* name;
        bool announcedUrl;  // the URL of the answer older than the change, or the bare one
        LastEventId lastEventId;
        bool hearsAtOnce;
    };
    const Case cases[] = {
        {"the URL of an answer older than the change", true, LastEventId::None, true},
        {"an older Last-Event-ID", false, LastEventId::Old, true},
        {"the newest Last-Event-ID over an older URL", true, LastEventId::Newest, false},
        {"the newest Last-Event-ID", false, LastEventId::Newest, false},
        {"no version at all", false, LastEventId::None, false},
    };
    std::uint64_t version = changed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> headers;
        if (c.lastEventId == LastEventId::Old)
            headers.push_back("Last-Event-ID: 1");
        if (c.lastEventId == LastEventId::Newest)
            headers.push_back("Last-Event-ID: " + std::to_string(version));
        SseReader stream(c.announcedUrl ? announced : events(), headers);
        ASSERT_EQ(stream.waitForStatus(), 200);
        if (c.hearsAtOnce) {
            expectRefetch(stream, version);
        } else {
            std::uint64_t next = put("ratio", std::to_string(version));
            expectRefetch(stream, next);
            version = next;
        }
    }
}

TEST_F(StreamTest, AChangeReachesEveryOpenStream) {
    start();
    std::vector<std::unique_ptr<SseReader>> streams;
    for (int i = 0; i < 20; ++i) {
        streams.push_back(std::make_unique<SseReader>(events()));
        ASSERT_EQ(streams.back()->waitForStatus(), 200);
    }
    std::uint64_t version = put("ratio", "1.25");
    for (auto& stream : streams)
        expectRefetch(*stream, version);
}

}  // namespace
