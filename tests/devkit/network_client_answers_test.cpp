// What the network client makes of a service that answers otherwise than with values: OFREP error
// answers (their code and details reach the host log, and a context the service refuses at start
// ends the start-up), redirects, a stream that falls silent after its heartbeats, and the spread of
// its retries.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Standin.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>
#include <nlohmann/json.hpp>

#include "support/netclient/NetworkTest.h"
#include "support/netclient/OfrepTestServer.h"

namespace {

using namespace std::chrono_literals;
using qotest::kPatienceMillis;
using qotest::OfrepTestServer;

enum class Mode { Stream, Poll };
enum class Then { GivesUp, Retries };

struct ErrorRow {
    const char* name;
    Mode mode;
    int status;
    std::string body;
    // The line that reports the answer, as the host log has it.
    std::string reported;
    Then then;
};

void PrintTo(const ErrorRow& row, std::ostream* out) {
    *out << row.name;
}

class ClientAnswers : public qotest::NetworkTest {};
class ErrorAnswers : public ClientAnswers, public ::testing::WithParamInterface<ErrorRow> {};

// The bulk evaluation is answered with an error: the status line carries what the service said of
// it, and the start-up either ends for good or tries again.
TEST_P(ErrorAnswers, AreLoggedWithTheirReasonAndEndTheStartWhenTheyCannotGetBetter) {
    const ErrorRow& row = GetParam();
    serve(qotest::sampleData());
    server_->setBulkAnswer([row](const httplib::Request&, httplib::Response& response) {
        response.status = row.status;
        if (row.status / 100 == 3)
            response.set_header("Location", "/elsewhere");
        response.set_content(row.body, "application/json");
    });
    if (row.mode == Mode::Poll)
        Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    ldstandin::setClientInitWaitLimit(0ms);
    const std::size_t before = ldstandin::connectionAttempts();
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(server_->waitFor([](const OfrepTestServer& s) { return s.bulkRequests() >= 1; }));
    if (row.then == Then::GivesUp) {
        // The retry delay is 1 ms here: a client that tried again would come back at once.
        EXPECT_FALSE(ldstandin::waitForConnectionAttempts(before + 2, 500ms));
        EXPECT_EQ(server_->bulkRequests(), 1u);
    } else {
        EXPECT_TRUE(ldstandin::waitForConnectionAttempts(before + 3, qotest::kPatience));
    }
    EXPECT_FALSE(client.isInitialized());
    closeWithWatchdog();
    EXPECT_GE(qotest::logCountOf("LaunchDarkly: " + row.reported), 1u)
        << ::testing::PrintToString(qotest::logLinesContaining(std::to_string(row.status)));
    const std::string givingUp =
        row.mode == Mode::Stream
            ? "LaunchDarkly: streaming failed with unrecoverable error, giving up"
            : "LaunchDarkly: poll failed with unrecoverable error, giving up";
    EXPECT_EQ(qotest::logCountOf(givingUp), row.then == Then::GivesUp ? 1u : 0u);
}

const ErrorRow kErrorRows[] = {
    {"InvalidContextAtStart", Mode::Stream, 400,
     R"({"errorCode": "INVALID_CONTEXT", "errorDetails": "targetingKey is missing"})",
     "curl response code 400 (INVALID_CONTEXT: targetingKey is missing) for stream", Then::GivesUp},
    {"InvalidContextAtStartPolling", Mode::Poll, 400,
     R"({"errorCode": "INVALID_CONTEXT", "errorDetails": "targetingKey is missing"})",
     "polling request returned error code 400 (INVALID_CONTEXT: targetingKey is missing)",
     Then::GivesUp},
    {"ParseErrorWithoutBody", Mode::Stream, 400, "", "curl response code 400 for stream",
     Then::GivesUp},
    {"NotFound", Mode::Stream, 404, R"({"errorCode": "GENERAL", "errorDetails": "no such path"})",
     "curl response code 404 (GENERAL: no such path) for stream", Then::Retries},
    {"ServerError", Mode::Poll, 500, R"({"errorCode": "GENERAL", "errorDetails": "data lost"})",
     "polling request returned error code 500 (GENERAL: data lost)", Then::Retries},
    {"CodeOnly", Mode::Stream, 500, R"({"errorCode": "GENERAL"})",
     "curl response code 500 (GENERAL) for stream", Then::Retries},
    {"DetailsOnly", Mode::Stream, 500, R"({"errorDetails": "try later"})",
     "curl response code 500 (try later) for stream", Then::Retries},
    // The service's words are its own: nothing in them may forge or split a host log line.
    {"UnprintableDetails", Mode::Stream, 500,
     R"({"errorCode": "GENERAL", "errorDetails": "line\nbreak\u0007"})",
     "curl response code 500 (GENERAL: line?break?) for stream", Then::Retries},
    {"NotAnErrorBody", Mode::Stream, 503, "Service Unavailable",
     "curl response code 503 for stream", Then::Retries},
    {"Redirect", Mode::Stream, 302, "",
     "the service answered 302, a redirect, which is not followed: give the service's own URL",
     Then::Retries},
};
INSTANTIATE_TEST_SUITE_P(Rows, ErrorAnswers, ::testing::ValuesIn(kErrorRows),
                         [](const ::testing::TestParamInfo<ErrorRow>& row) {
                             return row.param.name;
                         });

// A 400 for a later user does not end the client that already has values: the next user may be
// one the service can evaluate.
TEST_F(ClientAnswers, ABadRequestAfterTheStartIsRetried) {
    serve(qotest::sampleData());
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    server_->setBulkAnswer([](const httplib::Request&, httplib::Response& response) {
        response.status = 400;
        response.set_content(R"({"errorCode": "INVALID_CONTEXT"})", "application/json");
    });
    const std::size_t before = ldstandin::connectionAttempts();
    ASSERT_TRUE(client.resetNewUserContext("erin", "[]"));
    EXPECT_TRUE(ldstandin::waitForConnectionAttempts(before + 2, qotest::kPatience));
    closeWithWatchdog();
    EXPECT_EQ(
        qotest::logCountOf("LaunchDarkly: streaming failed with unrecoverable error, giving up"),
        0u);
}

// A peer gone without a word (no FIN, no RST) leaves an open stream that stays silent. Once the
// stream's heartbeats told how often the service speaks, a few missed ones are enough to
// reconnect; the configured limit, five minutes here, would leave the client deaf that long.
TEST_F(ClientAnswers, AStreamSilentAfterItsHeartbeatsIsReconnectedSoon) {
    serve(qotest::sampleData());
    ldstandin::setStreamSilenceLimit(300s);
    OfrepTestServer& server = *server_;
    server.setStreamAnswer([&server](const OfrepTestServer::Write& write) {
        for (int beat = 0; beat < 3; ++beat) {
            if (!write(": heartbeat\n") || !server.pause(100ms))
                return;
        }
        // Then nothing, for as long as the test lasts.
        while (server.pause(1s)) {
        }
    });
    Qo::LDCSDKWrapper& client = start("alice");
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_TRUE(server.waitFor([](const OfrepTestServer& s) { return s.streamRequests() >= 2; }));
    closeWithWatchdog();
    EXPECT_GE(qotest::logCountOf("LaunchDarkly: stream silent for 1 seconds, reconnecting"), 1u);
}

// Clients that lost their service together must not all come back in the same instant: each
// retry delay is drawn anew, between half the delay and the whole of it.
TEST(RetryDelays, AreSpreadOverTheirUpperHalf) {
    ldstandin::setRetryDelays(1000ms, 4000ms);
    for (unsigned failures : {1u, 2u, 5u}) {
        const auto delay =
            std::min(1000ms * (1 << (failures - 1)), std::chrono::milliseconds(4000));
        std::set<long long> drawn;
        for (int i = 0; i < 200; ++i) {
            const auto sample = ldstandin::retryDelaySample(failures);
            EXPECT_GE(sample, delay / 2) << failures;
            EXPECT_LE(sample, delay) << failures;
            drawn.insert(sample.count());
        }
        EXPECT_GT(drawn.size(), 20u) << failures;
    }
    ldstandin::reset();
}

}  // namespace
