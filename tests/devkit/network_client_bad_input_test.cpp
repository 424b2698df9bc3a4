// The network client against a service that misbehaves: answers that are no bulk evaluation or too
// big to hold, streams whose lines or events never end or that say something else, a server that
// trickles and one that redirects to itself. In each case the client logs what went wrong, keeps
// the values it had, goes on trying, and takes up good data again once the service behaves.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ldclientapi/Standin.h>
#include <nlohmann/json.hpp>

#include "support/netclient/NetworkTest.h"
#include "support/netclient/OfrepTestServer.h"

namespace {

using nlohmann::json;
using qotest::kPatienceMillis;
using qotest::OfrepTestServer;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

constexpr std::size_t kFiftyMegabytes = 50u << 20;
constexpr std::size_t kPiece = 64u << 10;

// What a misbehaving answer managed to send before the client hung up.
struct Sent {
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> all{false};  // every byte it meant to send went out
};

// Sends `total` bytes of `fill` in pieces through `write`, counting them.
void sendFill(const OfrepTestServer::Write& write, std::size_t total, char fill, Sent& sent) {
    const std::string piece(kPiece, fill);
    for (std::size_t done = 0; done < total; done += kPiece) {
        if (!write(piece.substr(0, std::min(kPiece, total - done))))
            return;
        sent.bytes += std::min(kPiece, total - done);
    }
    sent.all = true;
}

// Where the misbehaviour is, and so what makes the client meet it: a change notification makes
// it ask for a bulk evaluation; a dropped stream makes it open another.
enum class Where { Bulk, Stream };

struct Row {
    const char* name;
    Where where;
    // Makes the server misbehave from now on.
    std::function<void(OfrepTestServer&, Sent&)> misbehave;
    // A line the client logged about it (a part of it).
    std::string logged;
    // The answer could not be sent whole: the client hung up in the middle.
    bool cutShort = false;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

void answerBulk(OfrepTestServer& server, std::string body) {
    server.setBulkAnswer([body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
    });
}

std::string nested(std::size_t depth) {
    return "{\"flags\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

const Row kRows[] = {
    {"MalformedJson", Where::Bulk,
     [](OfrepTestServer& server, Sent&) { answerBulk(server, R"({"flags": [{"key": "tabs",)"); },
     "failed to parse flag data from stream: the service's answer is not valid JSON"},
    {"BytesThatAreNotUtf8", Where::Bulk,
     [](OfrepTestServer& server, Sent&) {
         answerBulk(server, "{\"flags\": [{\"key\": \"tabs\", \"value\": \"\xff\xfe\xc0\"}]}");
     },
     "failed to parse flag data from stream: the service's answer is not valid JSON"},
    {"NestedAMillionDeep", Where::Bulk,
     [](OfrepTestServer& server, Sent&) { answerBulk(server, nested(1000000)); },
     "failed to parse flag data from stream: the service's answer is nested too deeply"},
    {"NoFlagsArray", Where::Bulk,
     [](OfrepTestServer& server, Sent&) { answerBulk(server, R"({"flags": {"tabs": 1}})"); },
     "failed to parse flag data from stream: the service's answer has no \"flags\" array"},
    {"FiftyMegabytesDeclared", Where::Bulk,
     [](OfrepTestServer& server, Sent& sent) {
         server.setBulkAnswer([&sent](const httplib::Request&, httplib::Response& response) {
             response.set_content_provider(
                 kFiftyMegabytes, "application/json",
                 [&sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                     sendFill([&](const std::string& s) { return sink.write(s.data(), s.size()); },
                              kFiftyMegabytes - offset, ' ', sent);
                     return sent.all.load();
                 });
         });
     },
     "failed to parse flag data from stream: the service's answer is larger than 8388608 bytes",
     true},
    {"FiftyMegabytesChunked", Where::Bulk,
     [](OfrepTestServer& server, Sent& sent) {
         server.setBulkAnswer([&sent](const httplib::Request&, httplib::Response& response) {
             response.set_chunked_content_provider(
                 "application/json", [&sent](std::size_t, httplib::DataSink& sink) {
                     sendFill([&](const std::string& s) { return sink.write(s.data(), s.size()); },
                              kFiftyMegabytes, ' ', sent);
                     sink.done();
                     return sent.all.load();
                 });
         });
     },
     "failed to parse flag data from stream: the service's answer is larger than 8388608 bytes",
     true},
    {"OneByteASecond", Where::Bulk,
     [](OfrepTestServer& server, Sent& sent) {
         server.setBulkAnswer([&server, &sent](const httplib::Request&,
                                               httplib::Response& response) {
             const std::string body = R"({"flags": [{"key": "tabs", "value": 99}]})";
             response.set_content_provider(
                 body.size(), "application/json",
                 [&server, &sent, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                     if (!sink.write(body.data() + offset, 1) || !server.pause(1s))
                         return false;
                     sent.bytes += 1;
                     return true;
                 });
         });
     },
     "curl error 28: Timeout was reached (Operation too slow", true},
    {"RedirectLoop", Where::Bulk,
     [](OfrepTestServer& server, Sent&) {
         std::string self = server.url() + "/ofrep/v1/evaluate/flags";
         server.setBulkAnswer([self](const httplib::Request&, httplib::Response& response) {
             response.set_redirect(self, 307);
         });
     },
     "curl response code 307 for stream"},
    {"TenMegabyteLine", Where::Stream,
     [](OfrepTestServer& server, Sent& sent) {
         server.setStreamAnswer([&sent](const OfrepTestServer::Write& write) {
             if (write("data: "))
                 sendFill(write, 10u << 20, 'x', sent);
             write("\n\n");
         });
     },
     "stream line or event larger than 1048576 bytes, reconnecting"},
    {"EventThatNeverEnds", Where::Stream,
     [](OfrepTestServer& server, Sent& sent) {
         server.setStreamAnswer([&sent](const OfrepTestServer::Write& write) {
             const std::string line = "data: " + std::string(1000, 'x') + "\n";
             // Stops only when the client hangs up (or at a bound no client holds in memory).
             for (int i = 0; i < 1000000 && write(line); ++i)
                 sent.bytes += line.size();
         });
     },
     "stream line or event larger than 1048576 bytes, reconnecting", true},
    // These two streams end after their event: the client's reconnect shows it read the event.
    {"EventOfUnknownType", Where::Stream,
     [](OfrepTestServer& server, Sent&) {
         server.setStreamAnswer([](const OfrepTestServer::Write& write) {
             write("event: message\ndata: {\"type\": \"fullConfig\", \"flags\": []}\n\n");
         });
     },
     "ignoring a stream event of unknown type \"fullConfig\""},
    {"EventThatIsNotUtf8", Where::Stream,
     [](OfrepTestServer& server, Sent&) {
         server.setStreamAnswer([](const OfrepTestServer::Write& write) {
             write("data: {\"type\": \"refetch\xff\xfe\"}\n\n");
         });
     },
     "ignoring a stream event that is no change notification"},
};

class ServiceMisbehaves : public qotest::NetworkTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        // Short, so that a trickling answer fails fast; healthy answers come at once.
        ldstandin::setLowSpeedWindow(1s);
        serve(qotest::sampleData());
    }

    Sent sent_;
};

TEST_P(ServiceMisbehaves, IsLoggedAndTheClientKeepsItsValuesUntilTheServiceRecovers) {
    const Row& row = GetParam();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));
    // Settled: streaming, and the re-fetch after connecting answered.
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) {
        return s.openStreams() == 1 && s.notModifiedAnswers() == 1;
    }));

    row.misbehave(*server_, sent_);
    const std::size_t bulk = server_->bulkRequests();
    const std::size_t streams = server_->streamRequests();
    if (row.where == Where::Bulk)
        server_->notify("data: {\"type\": \"refetchEvaluation\"}\n\n");
    else
        server_->dropStreams();
    // The client met the bad answer, and then (having logged it) tried again.
    ASSERT_TRUE(server_->waitFor([&](const OfrepTestServer& s) {
        return row.where == Where::Bulk ? s.bulkRequests() >= bulk + 2
                                        : s.streamRequests() >= streams + 2;
    }));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 12);
    EXPECT_TRUE(client.isInitialized());

    server_->setBulkAnswer(nullptr);
    server_->setStreamAnswer(nullptr);
    json edited = qotest::sampleData();
    edited["flags"]["tabs"]["targets"]["alice"] = 20;
    server_->setData(edited);
    // The client, trying again, fetches the new data.
    EXPECT_THAT(qotest::keysAndStatuses(qotest::waitForHeard(1)), ElementsAre(Pair("tabs", 0)));
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 20);

    EXPECT_GE(qotest::logCountContaining(row.logged), 1u)
        << ::testing::PrintToString(qotest::logTexts());
    if (row.cutShort) {
        EXPECT_FALSE(sent_.all.load()) << sent_.bytes.load() << " bytes sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ServiceMisbehaves, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
