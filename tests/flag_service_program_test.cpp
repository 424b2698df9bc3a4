// qo-flag-service as a program: its command line and exit codes, its log, its end on SIGTERM and
// SIGINT, and HTTPS with a certificate made at test time.

#include <curl/curl.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/FlagService.h"
#include "support/HttpClient.h"
#include "support/TlsCertificates.h"

namespace {

using nlohmann::json;
using qotest::FlagService;
using qotest::httpPost;
using qotest::httpRequest;
using qotest::runFlagService;
using qotest::SseReader;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kData = R"({"flags": {"ratio": {"value": 2.5}}})";
const char* const kAlice = R"({"context": {"targetingKey": "alice"}})";

TEST(FlagServiceProgram, UsageErrorsExitWith2AndCannotServeWith1) {
    qotest::TempDir dir;
    std::string data = dir.write("flags.json", kData);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"no arguments", {}, 2, "--data FILE is required"},
        {"an option without its value", {"--data"}, 2, "--data needs a value"},
        {"an unknown option", {"--data", data, "--frobnicate"}, 2, "unknown option --frobnicate"},
        {"a stray argument", {"--data", data, "extra"}, 2, "unexpected argument"},
        {"a port that is no number", {"--data", data, "--port", "eighty"}, 2, "--port"},
        {"a port out of range", {"--data", data, "--port", "65536"}, 2, "--port"},
        {"a heartbeat too short", {"--data", data, "--heartbeat-ms", "1"}, 2, "--heartbeat-ms"},
        {"an empty key", {"--data", data, "--client-key", ""}, 2, "--client-key"},
        {"a certificate without its key",
         {"--data", data, "--tls-cert", data},
         2,
         "--tls-cert and --tls-key go together"},
        {"no data file", {"--data", dir.file("missing.json")}, 1, "cannot read the data file"},
        {"data that is not JSON",
         {"--data", dir.write("bad.json", "{\"flags\": [")},
         1,
         "is not valid JSON"},
        {"data without flags",
         {"--data", dir.write("none.json", "{\"flag\": {}}")},
         1,
         "has no \"flags\" object"},
        {"data nested too deeply",
         {"--data", dir.write("deep.json", std::string(600, '[') + std::string(600, ']'))},
         1,
         "nested too deeply"},
        {"an unreadable certificate",
         {"--data", data, "--tls-cert", dir.file("none.pem"), "--tls-key", dir.file("none.key")},
         1,
         "cannot use the certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qotest::ProgramRun run = runFlagService(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.says));
        EXPECT_EQ(run.out, "") << "nothing may claim to listen";
    }
}

TEST(FlagServiceProgram, UsageErrorsNeverRepeatAKey) {
    qotest::TempDir dir;
    // A mistyped option name: the word after it is likely the key.
    qotest::ProgramRun run = runFlagService(
        {"--data", dir.write("flags.json", kData), "--client-kye", "secret-key-value-1d9a"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, Not(HasSubstr("secret-key-value-1d9a")));
}

TEST(FlagServiceProgram, HelpDescribesTheCommandLine) {
    qotest::ProgramRun run = runFlagService({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* option : {"--data", "--port", "--client-key", "--tls-cert", "--tls-key",
                               "--heartbeat-ms", "listening on http://127.0.0.1:PORT"})
        EXPECT_THAT(run.out, HasSubstr(option));
}

TEST(FlagServiceProgram, APortThatIsTakenExitsWith1) {
    qotest::TempDir dir;
    std::string data = dir.write("flags.json", kData);
    FlagService first(FlagService::Options{data, {}, "", "", 0, 0, {}});
    ASSERT_TRUE(first.running()) << first.log();
    qotest::ProgramRun second =
        runFlagService({"--data", data, "--port", std::to_string(first.port())});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_THAT(second.err,
                HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(first.port())));
    // The first is unharmed.
    EXPECT_EQ(httpPost(first.url() + "/ofrep/v1/evaluate/flags", kAlice).status, 200);
    EXPECT_EQ(first.stop(), 0);
}

TEST(FlagServiceProgram, TheFirstLineNamesTheChosenPortOrTheGivenOne) {
    qotest::TempDir dir;
    std::string data = dir.write("flags.json", kData);
    int port = 0;
    {
        FlagService chosen(FlagService::Options{data, {}, "", "", 0, 0, {}});
        ASSERT_THAT(chosen.firstLine(), StartsWith("listening on http://127.0.0.1:"));
        port = chosen.port();
        ASSERT_GT(port, 0);
        EXPECT_EQ(chosen.stop(), 0);
    }
    // That port was free a moment ago, and the service can listen on it again at once.
    FlagService given(FlagService::Options{data, {}, "", "", port, 0, {}});
    EXPECT_EQ(given.firstLine(), "listening on http://127.0.0.1:" + std::to_string(port))
        << given.log();
    EXPECT_EQ(given.stop(), 0);
}

class Signals : public ::testing::TestWithParam<int> {};

TEST_P(Signals, EndTheStreamsAndHeldRequestsAndExitWith0) {
    qotest::TempDir dir;
    FlagService service(
        FlagService::Options{dir.write("flags.json", kData), {}, "", "", 0, 60000, {}});
    ASSERT_TRUE(service.running()) << service.log();
    SseReader stream(service.url() + "/ofrep/v1/events");
    ASSERT_EQ(stream.waitForStatus(), 200);
    ASSERT_EQ(
        httpRequest({"POST", service.url() + "/admin/outage", R"({"mode": "hang"})", {}, "", 30000})
            .status,
        200);
    qotest::HttpResponse held;
    std::thread client(
        [&] { held = httpPost(service.url() + "/ofrep/v1/evaluate/flags", kAlice); });
    ASSERT_TRUE(service.waitForLog("held (outage)"));

    // Neither the open stream nor the held request keeps the service from ending.
    EXPECT_EQ(service.stop(GetParam()), 0) << service.log();
    client.join();
    EXPECT_EQ(held.curlCode, CURLE_GOT_NOTHING) << held.curlError;
    ASSERT_TRUE(stream.waitForEnd());
    EXPECT_EQ(stream.curlCode(), CURLE_OK) << "the stream must end with its last chunk";
}

INSTANTIATE_TEST_SUITE_P(FlagServiceProgram, Signals, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST(FlagServiceProgram, LogsOneLinePerRequestAndNeverAKey) {
    qotest::TempDir dir;
    const std::string key = "log-test-key-8b3e";
    FlagService service(
        FlagService::Options{dir.write("flags.json", kData), {key}, "", "", 0, 0, {}});
    ASSERT_TRUE(service.running()) << service.log();
    const std::string evaluate = service.url() + "/ofrep/v1/evaluate/flags/ratio";
    EXPECT_EQ(httpPost(evaluate, kAlice, {"Authorization: Bearer " + key}).status, 200);
    EXPECT_EQ(httpPost(evaluate, kAlice, {"Authorization: Bearer " + key + "-wrong"}).status, 401);
    EXPECT_EQ(httpPost(service.url() + "/ofrep/v1/evaluate/flags?token=query-secret", kAlice,
                       {"Authorization: Bearer " + key})
                  .status,
              200);
    EXPECT_EQ(service.stop(), 0);
    std::string log = service.log();
    EXPECT_THAT(log, HasSubstr("POST /ofrep/v1/evaluate/flags/ratio 200"));
    EXPECT_THAT(log, HasSubstr("POST /ofrep/v1/evaluate/flags/ratio 401"));
    EXPECT_THAT(log, HasSubstr("POST /ofrep/v1/evaluate/flags 200"));
    std::size_t lines = 0;
    for (std::size_t at = log.find("/ofrep/"); at != std::string::npos;
         at = log.find("/ofrep/", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << log;
    for (const std::string& secret :
         {key, std::string("Authorization"), std::string("Bearer"), std::string("query-secret")})
        EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST(FlagServiceProgram, ServesHttpsWithTheGivenCertificate) {
    qotest::TempDir dir;
    qotest::TlsCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    const std::string key = "tls-test-key-61f0";
    FlagService service(FlagService::Options{dir.write("flags.json", kData),
                                             {key},
                                             certificates.leaf().cert,
                                             certificates.leaf().key,
                                             0,
                                             0,
                                             {}});
    ASSERT_THAT(service.firstLine(), StartsWith("listening on https://127.0.0.1:"))
        << service.log();
    const std::string bearer = "Authorization: Bearer " + key;

    qotest::HttpRequest bulk{"POST",
                             service.url() + "/ofrep/v1/evaluate/flags",
                             kAlice,
                             {bearer, "Content-Type: application/json"},
                             certificates.caFile(),
                             30000};
    auto answer = httpRequest(bulk);
    ASSERT_EQ(answer.status, 200) << answer.curlError;
    json body = json::parse(answer.body, nullptr, false);
    std::string streamUrl = body["eventStreams"][0]["url"].get<std::string>();
    EXPECT_THAT(streamUrl, StartsWith(service.url() + "/ofrep/v1/events"));

    // The change stream and the admin API run over TLS too.
    SseReader stream(streamUrl, {bearer}, certificates.caFile());
    ASSERT_EQ(stream.waitForStatus(), 200);
    auto put = httpRequest(
        {"PUT", service.url() + "/admin/flags/ratio", "4", {}, certificates.caFile(), 30000});
    ASSERT_EQ(put.status, 200) << put.curlError;
    auto event = stream.nextEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, "2");

    // A client that does not trust the authority fails its handshake, and plain HTTP gets no
    // answer; the service goes on.
    qotest::HttpRequest untrusted = bulk;
    untrusted.caFile = dir.write("other.pem", "");
    EXPECT_NE(httpRequest(untrusted).curlCode, CURLE_OK);
    qotest::HttpRequest plain = bulk;
    plain.url = "http" + bulk.url.substr(5);
    EXPECT_EQ(httpRequest(plain).status, 0);
    EXPECT_EQ(httpRequest(bulk).status, 200);
    EXPECT_EQ(service.stop(), 0) << service.log();
    EXPECT_THAT(service.log(), HasSubstr("TLS handshake failed"));
}

}  // namespace
