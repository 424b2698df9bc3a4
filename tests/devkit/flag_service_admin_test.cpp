// qo-flag-service's admin API: flag changes by PUT and DELETE, outages staged on demand for the
// OFREP and change-stream endpoints, each mode and its recovery, and the console's routes and
// files.

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Files.h"
#include "support/FlagService.h"
#include "support/HttpClient.h"

namespace {

using nlohmann::json;
using qotest::FlagService;
using qotest::httpPost;
using qotest::httpRequest;
using qotest::SseReader;
using ::testing::HasSubstr;

const char* const kData = R"({"flags": {"ratio": {"value": 2.5}, "tabs": {"value": 8}}})";
const char* const kAlice = R"({"context": {"targetingKey": "alice"}})";

// Gives a discarded value for bad text instead of throwing. Indexing that by a key, as the tests
// do, throws a type error, which GoogleTest reports as a failure of the test.
json parsed(const std::string& text) {
    return json::parse(text, nullptr, false);
}

// Each test gets a service of its own, started on a fresh data file, so changes and outages do not
// leak from one test into the next. A failed ASSERT in SetUp keeps the test body from running.
// TearDown also requires stop() to give 0, so a service that ends badly fails a test whose own
// checks passed.
class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<FlagService>(
            FlagService::Config().data(dir_.write("flags.json", kData)));
        ASSERT_TRUE(service_->running()) << service_->firstLine() << service_->log();
    }
    void TearDown() override { EXPECT_EQ(service_->stop(), 0) << service_->log(); }

    std::string url(const std::string& path) const { return service_->url() + path; }
    qotest::HttpResponse admin(const std::string& method, const std::string& path,
                               const std::string& body = "") {
        return httpRequest({method, url(path), body, {}, "", 30000});
    }
    qotest::HttpResponse stage(const std::string& outage) {
        auto response = admin("POST", "/admin/outage", outage);
        EXPECT_EQ(response.status, 200) << outage << ": " << response.body;
        return response;
    }
    // The flag goes into the path as it is, so a key with special characters has to be passed
    // already escaped, like a%2Fb.
    qotest::HttpResponse evaluate(const std::string& flag) {
        return httpPost(url("/ofrep/v1/evaluate/flags/" + flag), kAlice);
    }
    qotest::HttpResponse bulk() { return httpPost(url("/ofrep/v1/evaluate/flags"), kAlice); }

    // Declared before service_ and so destroyed after it: the directory outlives the service that
    // was started on its data file.
    qotest::TempDir dir_;
    std::unique_ptr<FlagService> service_;
};

TEST_F(AdminTest, PutAndDeleteChangeTheServedFlags) {
    // The steps run against one service and build on each other. The flag tabs becomes {"n": 1} in
    // the fifth step, and the refused steps after it must find that value untouched; ratio is
    // deleted near the end, after the steps that still expect its value.
    struct Step {
        const char* name;
        const char* method;
        const char* path;
        std::string body;
        long status;
        const char* flag;  // evaluated for alice afterwards
        json value;        // null: the flag must not be found
    };
    // A body that is not an object is the value itself. An object is read as a definition, so
    // {"n": 1} can be a value only when wrapped under "value", and {"n": 2} on its own is refused.
    // In the expected column {1, 2} builds a JSON array and {{"n", 1}} an object.
    const Step steps[] = {
        {"a definition", "PUT", "/admin/flags/theme",
         R"({"value": "light", "targets": {"alice": "dark"}})", 200, "theme", "dark"},
        {"a bare number", "PUT", "/admin/flags/tabs", "12", 200, "tabs", 12},
        {"a bare string", "PUT", "/admin/flags/tabs", "\"many\"", 200, "tabs", "many"},
        {"a bare array", "PUT", "/admin/flags/tabs", "[1, 2]", 200, "tabs", {1, 2}},
        {"an object value, wrapped",
         "PUT",
         "/admin/flags/tabs",
         R"({"value": {"n": 1}})",
         200,
         "tabs",
         {{"n", 1}}},
        {"an object without value",
         "PUT",
         "/admin/flags/tabs",
         R"({"n": 2})",
         400,
         "tabs",
         {{"n", 1}}},
        {"targets not an object",
         "PUT",
         "/admin/flags/tabs",
         R"({"value": 1, "targets": [1]})",
         400,
         "tabs",
         {{"n", 1}}},
        {"rules not an array",
         "PUT",
         "/admin/flags/tabs",
         R"({"value": 1, "rules": {}})",
         400,
         "tabs",
         {{"n", 1}}},
        {"not JSON", "PUT", "/admin/flags/tabs", "{value", 400, "tabs", {{"n", 1}}},
        {"an empty body", "PUT", "/admin/flags/tabs", "", 400, "tabs", {{"n", 1}}},
        {"nested deeper than 512",
         "PUT",
         "/admin/flags/tabs",
         std::string(600, '[') + std::string(600, ']'),
         400,
         "tabs",
         {{"n", 1}}},
        {"an escaped key", "PUT", "/admin/flags/a%2Fb", "true", 200, "a%2Fb", true},
        {"a malformed escape", "PUT", "/admin/flags/a%zz", "true", 400, "ratio", 2.5},
        {"an empty key", "PUT", "/admin/flags/", "true", 400, "ratio", 2.5},
        {"a delete", "DELETE", "/admin/flags/ratio", "", 200, "ratio", nullptr},
        {"a delete of no flag", "DELETE", "/admin/flags/ratio", "", 404, "ratio", nullptr},
        {"another method", "GET", "/admin/flags/tabs", "", 405, "tabs", {{"n", 1}}},
        {"an unknown admin path", "POST", "/admin/nothing", "{}", 404, "tabs", {{"n", 1}}},
    };
    // The loaded data is version 1. The count goes up only for a step answered with 200, so the
    // first step must report 2 and the seven accepted steps end at 8; a refused step that used up
    // a version would show as a gap at the next accepted one.
    std::uint64_t version = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto response = admin(step.method, step.path, step.body);
        ASSERT_EQ(response.status, step.status) << response.body;
        json body = parsed(response.body);
        if (step.status == 200) {
            // Every change makes exactly one new version.
            EXPECT_EQ(body["version"], ++version) << response.body;
        } else {
            EXPECT_TRUE(body["errorDetails"].is_string()) << response.body;
        }
        auto evaluated = evaluate(step.flag);
        if (step.value.is_null()) {
            EXPECT_EQ(evaluated.status, 404);
        } else {
            ASSERT_EQ(evaluated.status, 200) << evaluated.body;
            EXPECT_EQ(parsed(evaluated.body)["value"], step.value);
        }
    }
}

TEST_F(AdminTest, AStatusOutageAnswersEveryOfrepAndStreamRequestUntilItEnds) {
    struct Case {
        const char* outage;
        long status;
        const char* retryAfter;
    };
    // Three of the cases give no mode: a status alone is enough to mean the status mode, which the
    // answer to stage() confirms. An empty retryAfter is for an outage staged without one, and 0
    // is sent as "0" rather than taken for unset.
    const Case cases[] = {
        {R"({"status": 503})", 503, ""},
        {R"({"status": 401})", 401, ""},
        {R"({"status": 429, "retryAfter": 7})", 429, "7"},
        {R"({"mode": "status", "status": 500, "retryAfter": 0})", 500, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outage);
        // Opened anew for each case, before the outage is staged, because the outage ends it.
        // Waiting for the 200 first makes sure that there is an open stream to end.
        SseReader open(url("/ofrep/v1/events"));
        ASSERT_EQ(open.waitForStatus(), 200);
        EXPECT_EQ(parsed(stage(c.outage).body)["mode"], "status");
        // An open stream ends, so that its client reconnects and meets the outage.
        ASSERT_TRUE(open.waitForEnd());
        // The body was completed properly. A drop outage cuts it instead, and curl then reports an
        // error.
        EXPECT_EQ(open.curlCode(), CURLE_OK);

        for (const auto& response : {evaluate("ratio"), bulk()}) {
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(response.header("retry-after"), c.retryAfter);
        }
        SseReader refused(url("/ofrep/v1/events"));
        EXPECT_EQ(refused.waitForStatus(), c.status);
        // The admin API and unknown paths are not part of the outage.
        EXPECT_EQ(admin("PUT", "/admin/flags/tabs", "9").status, 200);
        EXPECT_EQ(admin("GET", "/nothing").status, 404);

        // Ends the outage so that the next case starts from a working service. The answer is
        // compared as a whole, so a status or retryAfter left over from the outage would fail it.
        EXPECT_EQ(parsed(stage(R"({"mode": "none"})").body), json({{"mode", "none"}}));
        EXPECT_EQ(evaluate("ratio").status, 200);
        EXPECT_EQ(bulk().status, 200);
    }
}

TEST_F(AdminTest, ADropOutageClosesConnectionsWithoutAnAnswerOpenStreamsIncluded) {
    SseReader open(url("/ofrep/v1/events"));
    ASSERT_EQ(open.waitForStatus(), 200);
    stage(R"({"mode": "drop"})");
    ASSERT_TRUE(open.waitForEnd());
    // Closed in the middle of its chunked body: curl knows the stream was cut, not ended.
    EXPECT_NE(open.curlCode(), CURLE_OK);

    // CURLE_GOT_NOTHING means that the server closed the connection without sending anything, so
    // there is no status line and the status stays 0.
    for (const auto& response : {evaluate("ratio"), bulk()}) {
        EXPECT_EQ(response.curlCode, CURLE_GOT_NOTHING) << response.curlError;
        EXPECT_EQ(response.status, 0);
    }
    SseReader refused(url("/ofrep/v1/events"));
    EXPECT_EQ(refused.waitForStatus(), 0);
    ASSERT_TRUE(refused.waitForEnd());
    EXPECT_EQ(refused.curlCode(), CURLE_GOT_NOTHING);

    stage(R"({"mode": "none"})");
    EXPECT_EQ(evaluate("ratio").status, 200);
    SseReader again(url("/ofrep/v1/events"));
    EXPECT_EQ(again.waitForStatus(), 200);
}

TEST_F(AdminTest, AHangOutageHoldsRequestsUntilItEnds) {
    stage(R"({"mode": "hang"})");
    qotest::HttpResponse held;
    // evaluate() blocks while the service holds the request, so it runs on a thread of its own.
    // That thread writes held, which may be read only after join().
    std::thread client([&] { held = evaluate("ratio"); });
    SseReader stream(url("/ofrep/v1/events"));
    // Both requests are in and held: the service says so, and answers neither.
    EXPECT_TRUE(service_->waitForLog("POST /ofrep/v1/evaluate/flags/ratio held (outage)"));
    EXPECT_TRUE(service_->waitForLog("GET /ofrep/v1/events held (outage)"));
    // A change during the hang is for after it.
    std::uint64_t version =
        parsed(admin("PUT", "/admin/flags/ratio", "3.5").body).value("version", std::uint64_t{0});

    stage(R"({"mode": "none"})");
    client.join();
    EXPECT_EQ(held.status, 200) << held.curlError;
    // The flag was 2.5 when the request came in; 3.5 shows that a held request is evaluated when
    // it is released, with the flags of that moment.
    EXPECT_EQ(parsed(held.body)["value"], 3.5);
    EXPECT_EQ(stream.waitForStatus(), 200);
    // The held stream opened after the change, which its client never heard of.
    auto event = stream.nextEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, std::to_string(version));
}

TEST_F(AdminTest, AHangOutageThatTurnsIntoAnotherAnswersHeldRequestsByIt) {
    stage(R"({"mode": "hang"})");
    qotest::HttpResponse dropped, refused;
    std::thread first([&] { dropped = evaluate("ratio"); });
    // The outage may change only once the request is held. A request arriving later would meet the
    // drop outage directly, and the test would say nothing about held ones.
    ASSERT_TRUE(service_->waitForLog("held (outage)"));
    stage(R"({"mode": "drop"})");
    first.join();
    EXPECT_EQ(dropped.curlCode, CURLE_GOT_NOTHING);

    stage(R"({"mode": "hang"})");
    std::thread second([&] { refused = bulk(); });
    // Names the bulk path in full, because the log already has a held line from the first request.
    ASSERT_TRUE(service_->waitForLog("POST /ofrep/v1/evaluate/flags held (outage)"));
    stage(R"({"status": 503})");
    second.join();
    EXPECT_EQ(refused.status, 503);
}

TEST_F(AdminTest, AMalformedOutageIsRefusedAndChangesNothing) {
    // A status belongs to the status mode, which demands one: drop refuses it, and none refuses a
    // retryAfter. 200 and 600 are refused as outage statuses, and a number given as a string is
    // not converted.
    const char* const bodies[] = {
        "",
        "{mode",
        "[]",
        "{}",
        R"({"mode": "sideways"})",
        R"({"mode": 3})",
        R"({"status": 200})",
        R"({"status": 600})",
        R"({"status": "503"})",
        R"({"mode": "status"})",
        R"({"status": 429, "retryAfter": -1})",
        R"({"status": 429, "retryAfter": "soon"})",
        R"({"mode": "drop", "status": 503})",
        R"({"mode": "none", "retryAfter": 5})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        auto response = admin("POST", "/admin/outage", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_TRUE(parsed(response.body)["errorDetails"].is_string());
        EXPECT_EQ(evaluate("ratio").status, 200);
    }
    EXPECT_EQ(admin("GET", "/admin/outage").status, 405);
}

// The next event of the console's status stream whose status passes `wanted`; null when none came.
template <class Wanted>
json nextStatus(SseReader& events, Wanted wanted) {
    // A status that does not pass is dropped and is not looked at again, so callers have to wait
    // for changes in the order in which they make them. At most 20 events are read, with a wait of
    // ten seconds for each, so a status that never comes ends in null instead of an endless loop.
    for (int i = 0; i < 20; ++i) {
        auto event = events.nextEvent(std::chrono::seconds(10));
        if (!event)
            return nullptr;
        json status = parsed(event->data);
        if (wanted(status))
            return status;
    }
    return nullptr;
}

// A saved edit that is not JSON is told with the bytes the parser stopped at: those that are not
// well-formed UTF-8, and control characters, are escaped in the log line and in the console's
// status, and the console's stream and the service go on.
TEST_F(AdminTest, TheBytesABadEditStopsAtAreShownEscaped) {
    SseReader events(url("/admin/events"));
    ASSERT_EQ(events.waitForStatus(), 200);
    // 0x7F and the pair 0xC2 0x85, which is U+0085, are well-formed but control characters. 0xFF
    // cannot occur in UTF-8 and is where the parser stops, so the 0x01 after it is absent from the
    // expected text.
    dir_.replace("flags.json", "{\"flags\": {\"tabs\": {\"value\": \"\x7f\xc2\x85\xff\x01\"}}}");
    const std::string shown = "last read: '\"\\x7F\\xC2\\x85\\xFF'";

    json status = nextStatus(events, [](const json& s) { return !s["changes"].empty(); });
    ASSERT_FALSE(status.is_null()) << service_->log();
    EXPECT_EQ(status["changes"][0]["source"], "refused");
    EXPECT_THAT(status["changes"][0].value("reason", ""), HasSubstr(shown));
    EXPECT_THAT(parsed(admin("GET", "/admin/status").body)["changes"][0].value("reason", ""),
                HasSubstr(shown));
    EXPECT_TRUE(service_->waitForLog(shown + "; the flags stay as they were")) << service_->log();
    EXPECT_EQ(evaluate("tabs").status, 200);
}

// A refusal names the data file, whose path need not be UTF-8: the console still gets its status,
// with the path's odd bytes replaced.
TEST(AdminConsoleRoutes, ADataFilePathThatIsNotUtf8LeavesTheConsoleStreaming) {
    qotest::TempDir dir;
    // 0xFF occurs in no valid UTF-8 text, but a Linux file name may hold it. The service needs
    // this path from the start, so the test starts one itself instead of using AdminTest.
    const std::string folder = dir.file("flags-\xff");
    std::filesystem::create_directory(folder);
    qotest::writeFile(folder + "/flags.json", kData);
    FlagService service(FlagService::Config().data(folder + "/flags.json"));
    ASSERT_TRUE(service.running()) << service.firstLine() << service.log();
    SseReader events(service.url() + "/admin/events");
    ASSERT_EQ(events.waitForStatus(), 200);

    qotest::writeFile(folder + "/flags.json", "{\"flags\": ");
    json status = nextStatus(events, [](const json& s) { return !s["changes"].empty(); });
    ASSERT_FALSE(status.is_null()) << service.log();
    EXPECT_EQ(status["changes"][0]["source"], "refused");
    // 0xEF 0xBF 0xBD is U+FFFD, the replacement character, in UTF-8. JSON exchanged between
    // programs has to be UTF-8, so the byte 0xFF could not be passed on as it is.
    EXPECT_THAT(status["changes"][0].value("reason", ""),
                HasSubstr("flags-\xef\xbf\xbd/flags.json"));
    EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST(AdminConsoleRoutes, ReadFlagsStatusAndEvaluationsWithoutAKeyWhateverTheOutage) {
    qotest::TempDir dir;
    FlagService service(
        FlagService::Config().data(dir.write("flags.json", kData)).clientKey("the-key"));
    ASSERT_TRUE(service.running()) << service.firstLine() << service.log();
    // Sends no headers, and neither does send, although the service has a client key. The change
    // stream further down does give the key, as it is an OFREP route.
    auto get = [&](const std::string& path) {
        return httpRequest({"GET", service.url() + path, "", {}, "", 30000});
    };
    auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
        return httpRequest({method, service.url() + path, body, {}, "", 30000});
    };

    auto flags = get("/admin/flags");
    ASSERT_EQ(flags.status, 200) << flags.body;
    EXPECT_EQ(parsed(flags.body), json({{"version", 1}, {"flags", parsed(kData)["flags"]}}));

    SseReader ofrepStream(service.url() + "/ofrep/v1/events", {"Authorization: Bearer the-key"});
    ASSERT_EQ(ofrepStream.waitForStatus(), 200);
    SseReader events(service.url() + "/admin/events");
    ASSERT_EQ(events.waitForStatus(), 200);
    // The console's own stream is not one of the change streams it counts.
    json status = nextStatus(events, [](const json& s) { return s["streams"] == 1; });
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status["version"], 1);
    EXPECT_EQ(status["outage"], json({{"mode", "none"}}));
    EXPECT_EQ(status["changes"], json::array());
    EXPECT_EQ(parsed(get("/admin/status").body)["streams"], 1);

    ASSERT_EQ(send("PUT", "/admin/flags/tabs", "9").status, 200);
    status = nextStatus(events, [](const json& s) { return s["version"] == 2; });
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status["changes"][0]["source"], "admin");
    EXPECT_EQ(status["changes"][0]["keys"], json::array({"tabs"}));

    // An outage ends the change streams, and leaves the console's stream and routes alone.
    ASSERT_EQ(send("POST", "/admin/outage", R"({"status": 503})").status, 200);
    // Both conditions have to hold in one status. The outage and the end of the stream may be
    // reported one after the other, so a status with the outage and a stream still counted is
    // passed over.
    status = nextStatus(
        events, [](const json& s) { return s["outage"]["mode"] == "status" && s["streams"] == 0; });
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status["outage"]["status"], 503);
    ASSERT_TRUE(ofrepStream.waitForEnd());

    struct Evaluation {
        const char* body;
        long status;
        const char* errorCode;  // "" for a 200
    };
    // These run while the 503 outage is still on. A context without a targetingKey and a body that
    // is not JSON are told apart by their error codes.
    const Evaluation evaluations[] = {
        {R"({"context": {"targetingKey": "alice"}})", 200, ""},
        {R"({"context": {}})", 400, "INVALID_CONTEXT"},
        {"{context", 400, "PARSE_ERROR"},
    };
    for (const Evaluation& e : evaluations) {
        auto answer = send("POST", "/admin/evaluate", e.body);
        ASSERT_EQ(answer.status, e.status) << e.body << ": " << answer.body;
        json body = parsed(answer.body);
        if (e.status != 200) {
            EXPECT_EQ(body["errorCode"], e.errorCode) << answer.body;
            continue;
        }
        // Still 2, as after the edit of tabs: staging an outage makes no new version.
        EXPECT_EQ(body["version"], 2);
        EXPECT_EQ(body["flags"], json::array({
                                     {{"key", "ratio"}, {"reason", "STATIC"}, {"value", 2.5}},
                                     {{"key", "tabs"}, {"reason", "STATIC"}, {"value", 9}},
                                 }));
    }
    EXPECT_EQ(get("/admin/evaluate").status, 405);
    EXPECT_EQ(send("POST", "/admin/status", "{}").status, 405);

    ASSERT_EQ(send("DELETE", "/admin/flags/ratio", "").status, 200);
    status = nextStatus(events, [](const json& s) { return s["version"] == 3; });
    ASSERT_FALSE(status.is_null());
    // The newest change comes first. The count of two covers the edit of tabs and this delete; the
    // outage between them is not listed.
    EXPECT_EQ(status["changes"][0]["keys"], json::array({"ratio"}));
    EXPECT_EQ(status["changes"].size(), 2u);
    EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST_F(AdminTest, TheConsoleIsServedWithItsTypesAStrictPolicyAndEntityTags) {
    auto page = admin("GET", "/console/");
    ASSERT_EQ(page.status, 200);
    const std::string tag = page.header("etag");
    ASSERT_FALSE(tag.empty());
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::string> headers;
        long status;
        const char* contentType;  // "" for no body
    };
    // The page has one address, /console/, and is not served under the name index.html. The
    // address without the slash is redirected: the page names console.js relative to itself, and a
    // browser at /console would look for it at /console.js.
    const Case cases[] = {
        {"GET", "/console/", {}, 200, "text/html; charset=utf-8"},
        {"GET", "/console/console.js", {}, 200, "text/javascript; charset=utf-8"},
        {"GET", "/console/console.css", {}, 200, "text/css; charset=utf-8"},
        {"GET", "/console/icon.svg", {}, 200, "image/svg+xml"},
        {"GET", "/console/", {"If-None-Match: " + tag}, 304, ""},
        {"GET", "/console/index.html", {}, 404, "application/json"},
        {"GET", "/console/console.js/", {}, 404, "application/json"},
        {"POST", "/console/", {}, 405, "application/json"},
        {"GET", "/console", {}, 301, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto response = httpRequest({c.method, url(c.path), "", c.headers, "", 30000});
        ASSERT_EQ(response.status, c.status) << response.body;
        EXPECT_EQ(response.header("content-type"), c.contentType);
        if (c.status == 301) {
            EXPECT_EQ(response.header("location"), "/console/");
        }
        if (c.status != 200 && c.status != 304)
            continue;
        EXPECT_THAT(response.header("content-security-policy"), HasSubstr("default-src 'self'"));
        EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(response.header("etag").empty());
        // A 304 must have no body and a 200 must have one.
        EXPECT_EQ(response.body.empty(), c.status == 304);
    }
    // A policy of default-src 'self' without further allowances keeps inline scripts from running,
    // so the page has to load its script from a file of the service.
    EXPECT_THAT(page.body, HasSubstr("<script src=\"console.js\""));
}

}  // namespace
