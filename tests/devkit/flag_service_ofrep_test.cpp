// qo-flag-service's OFREP endpoints over loopback: evaluation answers and targeting through the
// context, their error answers, client keys, entity tags, and input that must be refused while
// the service goes on serving.

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "support/FlagService.h"
#include "support/HttpClient.h"

namespace {

using nlohmann::json;
using qotest::FlagService;
using qotest::httpPost;
using qotest::httpRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Starts a service process for each test on a freshly written copy of the flags below, sends it
// requests and compares status, headers and JSON with expected answers, often a table of cases.
// The OfrepTest fixture owns the directory and the service; its single() and bulk() add the one
// configured client key, and expectServing() probes the service after bad input. The OfrepKeys
// tests start services of their own, because they need other keys or none. Requests that must
// control the bytes go through exchange(), and rawAnswers() splits what comes back when several
// answers share a connection. SetUp has to succeed before a test may use the service, and TearDown
// requires exit status 0.
const char* const kData = R"({"flags": {
  "new-editor": {"value": false, "targets": {"alice": true}},
  "max-open-tabs": {"value": 8, "targets": {"alice": 12, "bob": 4}},
  "ratio": {"value": 2.5},
  "welcome-banner": {"value": "Welcome",
                     "rules": [{"attribute": "country", "in": ["DE", "AT"], "value": "Willkommen"}]},
  "beta": {"value": false,
           "rules": [{"attribute": "isInsider", "in": [true], "value": true},
                     {"attribute": "email", "in": ["eve@example.com"], "value": true}]},
  "greeting": {"value": "hello", "rules": [{"attribute": "anonymous", "in": [true], "value": "hi stranger"}]},
  "editor-theme": {"value": {"name": "light"}},
  "recent-files": {"value": ["a.txt", "b.txt"]},
  "no-value": {"targets": {"alice": 1}}
}})";

const std::string kKey = "test-client-key-5e1f0c";
// Built from kKey during initialization, so it has to stay below it: namespace-scope objects of
// one source file are initialized in the order they are defined.
const std::string kBearer = "Authorization: Bearer " + kKey;

// The null callback and the false turn off the parser's exceptions: malformed text gives a
// discarded value, which equals no expected JSON, so a comparison fails in place. Indexing such a
// value by a key still throws, which also fails the test.
json parsed(const std::string& text) {
    return json::parse(text, nullptr, false);
}

// GoogleTest builds a new fixture for each test, so a flag that one test changes through the admin
// API cannot reach another.
class OfrepTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<FlagService>(
            FlagService::Config().data(dir_.write("flags.json", kData)).clientKeys({kKey}));
        // A fatal failure here skips the test body, but TearDown still runs; service_ is already
        // set by then, so stop() has an object to work on.
        ASSERT_TRUE(service_->running()) << service_->firstLine() << service_->log();
    }
    void TearDown() override {
        // A sanitizer report or a crash in the service shows as an exit status other than 0.
        EXPECT_EQ(service_->stop(), 0) << service_->log();
    }

    std::string url(const std::string& path) const { return service_->url() + path; }
    // The flag's key goes into the path as it is, without escaping, so callers must pass keys that
    // are valid in a URL path.
    qotest::HttpResponse single(const std::string& flag, const std::string& body) {
        return httpPost(url("/ofrep/v1/evaluate/flags/" + flag), body, {kBearer});
    }
    // The headers are taken by value so that the key can be added after the caller's own, such as
    // If-None-Match.
    qotest::HttpResponse bulk(const std::string& body, std::vector<std::string> headers = {}) {
        headers.push_back(kBearer);
        return httpPost(url("/ofrep/v1/evaluate/flags"), body, headers);
    }
    // The service still answers a plain evaluation.
    void expectServing() {
        // "ratio" has neither targets nor rules, so this answer depends on no targeting. The check
        // is not fatal, and the rest of the calling test still runs.
        auto response = single("ratio", R"({"context": {"targetingKey": "bob"}})");
        EXPECT_EQ(response.status, 200) << response.curlError;
    }

    // Declared before service_ so that it is destroyed after it: the directory with the flag data
    // outlives the service that was started on it.
    qotest::TempDir dir_;
    std::unique_ptr<FlagService> service_;
};

TEST_F(OfrepTest, SingleFlagEvaluationTargetsThroughTheContext) {
    struct Case {
        const char* name;
        const char* flag;
        const char* context;
        // nlohmann reads a brace list as an object if each element is a pair that starts with a
        // string, otherwise as an array. So {{"name", "light"}} is an object and {"a.txt",
        // "b.txt"} a list of two strings.
        json value;
        const char* reason;
    };
    // The reason tells how the value was found: STATIC for a flag without targets and rules,
    // TARGETING_MATCH when one of them decided, UNKNOWN when the flag has some but none matched.
    // For bob, "new-editor" has a target for alice alone, so he gets the default false with
    // UNKNOWN. Rule values are compared with their type: the string "true" does not match the
    // boolean true.
    const Case cases[] = {
        {"no targeting", "ratio", R"({"targetingKey": "bob"})", 2.5, "STATIC"},
        {"target of the user key", "new-editor", R"({"targetingKey": "alice"})", true,
         "TARGETING_MATCH"},
        {"targets that miss", "new-editor", R"({"targetingKey": "bob"})", false, "UNKNOWN"},
        {"rule on country", "welcome-banner", R"({"targetingKey": "bob", "country": "AT"})",
         "Willkommen", "TARGETING_MATCH"},
        {"rule on a custom attribute", "beta", R"({"targetingKey": "bob", "isInsider": true})",
         true, "TARGETING_MATCH"},
        {"custom attribute of another type", "beta",
         R"({"targetingKey": "bob", "isInsider": "true"})", false, "UNKNOWN"},
        {"rule on email", "beta", R"({"targetingKey": "bob", "email": "eve@example.com"})", true,
         "TARGETING_MATCH"},
        {"rule on anonymous", "greeting", R"({"targetingKey": "x", "anonymous": true})",
         "hi stranger", "TARGETING_MATCH"},
        {"null attributes count as absent", "greeting",
         R"({"targetingKey": "x", "email": null, "anonymous": null})", "hello", "UNKNOWN"},
        {"object value",
         "editor-theme",
         R"({"targetingKey": "bob"})",
         {{"name", "light"}},
         "STATIC"},
        {"array value", "recent-files", R"({"targetingKey": "bob"})", {"a.txt", "b.txt"}, "STATIC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The context is spliced in as text, giving for the first case {"context":
        // {"targetingKey": "bob"}}.
        auto response = single(c.flag, std::string(R"({"context": )") + c.context + "}");
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_THAT(response.header("content-type"), StartsWith("application/json"));
        // Compares the whole object, so a member beyond key, value and reason fails the test too;
        // the order of members does not matter.
        EXPECT_EQ(parsed(response.body),
                  (json{{"key", c.flag}, {"value", c.value}, {"reason", c.reason}}));
    }
}

TEST_F(OfrepTest, BulkEvaluationListsEveryFlagForTheUserAndNamesTheChangeStream) {
    auto response = bulk(R"({"context": {"targetingKey": "alice", "country": "DE"}})");
    ASSERT_EQ(response.status, 200) << response.body;
    json body = parsed(response.body);
    // Array comparison depends on order, so this also fixes the order by key. "no-value" must be
    // missing although it has a target for alice: without a default value it is not listed.
    EXPECT_EQ(body["flags"], json::parse(R"([
        {"key": "beta", "value": false, "reason": "UNKNOWN"},
        {"key": "editor-theme", "value": {"name": "light"}, "reason": "STATIC"},
        {"key": "greeting", "value": "hello", "reason": "UNKNOWN"},
        {"key": "max-open-tabs", "value": 12, "reason": "TARGETING_MATCH"},
        {"key": "new-editor", "value": true, "reason": "TARGETING_MATCH"},
        {"key": "ratio", "value": 2.5, "reason": "STATIC"},
        {"key": "recent-files", "value": ["a.txt", "b.txt"], "reason": "STATIC"},
        {"key": "welcome-banner", "value": "Willkommen", "reason": "TARGETING_MATCH"}])"));
    // If the member is missing, indexing inserts a null, whose size is 0. The fatal check then
    // stops the test before element 0 is used.
    ASSERT_EQ(body["eventStreams"].size(), 1u) << body;
    EXPECT_EQ(body["eventStreams"][0]["type"], "sse");
    // A path on the origin the client reached: through a forwarded port or a proxy, too.
    EXPECT_EQ(body["eventStreams"][0].count("url"), 0u) << body;
    EXPECT_THAT(body["eventStreams"][0]["endpoint"]["requestUri"].get<std::string>(),
                StartsWith("/ofrep/v1/events?since="));
    // A leading quote means a strong entity tag; a weak one would start with W/.
    EXPECT_THAT(response.header("etag"), StartsWith("\""));
}

// OFREP's values have no list and no null. A list goes as it is, which OFREP clients read as an
// object-typed value; a null goes as no value at all, as a disabled flag does, so that the client
// uses its own default instead of reading null where it asked for an object.
TEST_F(OfrepTest, AListIsAnsweredAsItIsAndANullAsNoValue) {
    // Sends no headers, and so no client key, although this service has one configured: the admin
    // API must accept that.
    auto admin = [&](const std::string& flag, const std::string& body) {
        auto response = httpRequest({"PUT", url("/admin/flags/" + flag), body, {}, "", 30000});
        EXPECT_EQ(response.status, 200) << response.body;
    };
    admin("list-flag", R"({"value": [1, 2]})");
    admin("null-flag", R"({"value": null})");
    admin("targeted-null", R"({"value": 1, "targets": {"alice": null}})");
    struct Case {
        const char* flag;
        const char* user;
        json answer;
    };
    // "targeted-null" shows both sides: alice hits her null target, so the reason is
    // TARGETING_MATCH but there is no value member, while bob misses it and gets the default 1
    // with UNKNOWN.
    const Case cases[] = {
        {"list-flag", "bob", {{"key", "list-flag"}, {"value", {1, 2}}, {"reason", "STATIC"}}},
        {"null-flag", "bob", {{"key", "null-flag"}, {"reason", "STATIC"}}},
        {"targeted-null", "alice", {{"key", "targeted-null"}, {"reason", "TARGETING_MATCH"}}},
        {"targeted-null", "bob", {{"key", "targeted-null"}, {"value", 1}, {"reason", "UNKNOWN"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " for " + c.user);
        const std::string context = json{{"context", {{"targetingKey", c.user}}}}.dump();
        auto one = single(c.flag, context);
        ASSERT_EQ(one.status, 200) << one.body;
        EXPECT_EQ(parsed(one.body), c.answer);
        // The same context goes to the bulk endpoint, because both endpoints must give the
        // identical object for a flag. The list is searched by key, as the flags of kData are in
        // it too.
        json all = parsed(bulk(context).body)["flags"];
        auto listed = std::find_if(all.begin(), all.end(),
                                   [&](const json& item) { return item["key"] == c.flag; });
        // Fatal, since the next line dereferences the iterator.
        ASSERT_NE(listed, all.end()) << all;
        EXPECT_EQ(*listed, c.answer);
    }
}

// The request comes from alice, whom "no-value" has a target for, so this also shows that a
// matching target does not make up for the missing default.
TEST_F(OfrepTest, AnUnknownFlagIsNotFound) {
    // A definition without "value" is no flag either.
    for (const char* flag : {"no-such-flag", "no-value"}) {
        SCOPED_TRACE(flag);
        auto response = single(flag, R"({"context": {"targetingKey": "alice"}})");
        ASSERT_EQ(response.status, 404);
        json body = parsed(response.body);
        // The error names the key that was asked for; of the details just the type is checked, so
        // their wording can change freely.
        EXPECT_EQ(body["key"], flag);
        EXPECT_EQ(body["errorCode"], "FLAG_NOT_FOUND");
        EXPECT_TRUE(body["errorDetails"].is_string());
    }
}

TEST_F(OfrepTest, ABadBodyOrContextIsRefusedWithItsErrorCode) {
    // The 600 brackets are closed again, which keeps the text valid JSON: its depth is the one
    // reason to refuse it.
    std::string deep = R"({"context": {"targetingKey": "a", "deep": )" + std::string(600, '[') +
                       std::string(600, ']') + "}}";
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, because the deeply nested body is built at run
        // time.
        std::string body;
        const char* code;
    };
    // PARSE_ERROR is for bodies that are not accepted as JSON at all, INVALID_CONTEXT for valid
    // JSON of the wrong shape. email, country and anonymous have fixed types, unlike custom
    // attributes such as isInsider, which may be a boolean or a string. The bytes \xff\xfe need an
    // ordinary literal, as a raw one would keep the backslashes.
    const Case cases[] = {
        {"empty body", "", "PARSE_ERROR"},
        {"not JSON", "{context", "PARSE_ERROR"},
        {"bytes that are not UTF-8", "{\"context\": {\"targetingKey\": \"\xff\xfe\"}}",
         "PARSE_ERROR"},
        {"nested deeper than 512", deep, "PARSE_ERROR"},
        {"not an object", "[1, 2]", "INVALID_CONTEXT"},
        {"no context", "{}", "INVALID_CONTEXT"},
        {"context not an object", R"({"context": "alice"})", "INVALID_CONTEXT"},
        {"no targetingKey", R"({"context": {"email": "a@b.c"}})", "INVALID_CONTEXT"},
        {"targetingKey not a string", R"({"context": {"targetingKey": 7}})", "INVALID_CONTEXT"},
        {"email not a string", R"({"context": {"targetingKey": "a", "email": 1}})",
         "INVALID_CONTEXT"},
        {"country not a string", R"({"context": {"targetingKey": "a", "country": ["DE"]}})",
         "INVALID_CONTEXT"},
        {"anonymous not a bool", R"({"context": {"targetingKey": "a", "anonymous": "yes"}})",
         "INVALID_CONTEXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "ratio" exists, so a refusal here can only come from the body, not from an unknown flag.
        auto one = single("ratio", c.body);
        ASSERT_EQ(one.status, 400) << one.body;
        json body = parsed(one.body);
        EXPECT_EQ(body["errorCode"], c.code);
        EXPECT_EQ(body["key"], "ratio");
        EXPECT_TRUE(body["errorDetails"].is_string());

        // The bulk endpoint must refuse the same bodies with the same code; it was asked for no
        // single flag, so no key is checked.
        auto all = bulk(c.body);
        ASSERT_EQ(all.status, 400) << all.body;
        EXPECT_EQ(parsed(all.body)["errorCode"], c.code);
    }
    expectServing();
}

TEST(OfrepKeys, OnlyTheConfiguredKeysAreAcceptedAsBearerTokensOrApiKeys) {
    qotest::TempDir dir;
    FlagService service(FlagService::Config()
                            .data(dir.write("flags.json", kData))
                            .clientKeys({"key-alpha-7c1e", "key-beta-93fd"}));
    ASSERT_TRUE(service.running()) << service.log();
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        long status;
    };
    // The shortened and the lengthened key rule out a comparison by prefix in either direction.
    // The last case shows that one right key is enough: a wrong bearer token does not cancel a
    // valid API key.
    const Case cases[] = {
        {"no key", {}, 401},
        {"another key", {"Authorization: Bearer key-gamma-0000"}, 401},
        {"a key's prefix", {"Authorization: Bearer key-alpha-7c1"}, 401},
        {"a key with more after it", {"Authorization: Bearer key-alpha-7c1ex"}, 401},
        {"a key under another scheme", {"Authorization: Basic key-alpha-7c1e"}, 401},
        {"the scheme alone", {"Authorization: Bearer"}, 401},
        {"the first key", {"Authorization: Bearer key-alpha-7c1e"}, 200},
        {"the second key", {"Authorization: Bearer key-beta-93fd"}, 200},
        {"the scheme in lower case", {"Authorization: bearer key-beta-93fd"}, 200},
        // OFREP's other way of giving the key.
        {"an API key", {"X-API-Key: key-alpha-7c1e"}, 200},
        {"another API key", {"X-API-Key: key-gamma-0000"}, 401},
        {"an empty API key", {"X-API-Key:"}, 401},
        {"an API key with a scheme", {"X-API-Key: Bearer key-alpha-7c1e"}, 401},
        {"a wrong bearer token beside a right API key",
         {"Authorization: Bearer key-gamma-0000", "X-API-Key: key-beta-93fd"},
         200},
    };
    const std::string body = R"({"context": {"targetingKey": "alice"}})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* path : {"/ofrep/v1/evaluate/flags", "/ofrep/v1/evaluate/flags/ratio"}) {
            auto response = httpPost(service.url() + path, body, c.headers);
            EXPECT_EQ(response.status, c.status) << path;
            if (c.status == 401) {
                // A 401 has to name the scheme to use, also when the client tried X-API-Key.
                EXPECT_EQ(response.header("www-authenticate"), "Bearer");
            }
        }
        // The event stream needs the same keys as evaluation. It is opened anew for each case,
        // since the status comes with the connection's first answer.
        qotest::SseReader stream(service.url() + "/ofrep/v1/events", c.headers);
        EXPECT_EQ(stream.waitForStatus(), c.status == 401 ? 401 : 200);
    }
    // Health answers whatever watches the service, without a key.
    auto health = httpRequest({"GET", service.url() + "/healthz", "", {}, "", 30000});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(json::parse(health.body, nullptr, false), json({{"status", "serving"}}));
    auto ready = httpRequest({"GET", service.url() + "/readyz", "", {}, "", 30000});
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(json::parse(ready.body, nullptr, false)["status"], "ready");
    EXPECT_EQ(httpRequest({"POST", service.url() + "/healthz", "", {}, "", 30000}).status, 405);
    // The admin API is for the local operator and takes no key.
    EXPECT_EQ(httpRequest({"PUT", service.url() + "/admin/flags/x", "1", {}, "", 30000}).status,
              200);
    // Stopped before the log is read, so that the checks below come after the last request and the
    // shutdown.
    EXPECT_EQ(service.stop(), 0);
    EXPECT_THAT(service.log(), Not(HasSubstr("every request is accepted")));
    // Searches for the start of each key, so that a shortened key in the log is found too. The
    // refused key is in the list as well: what a client sent must not be logged even if it was
    // wrong.
    for (const char* secret : {"key-alpha", "key-beta", "key-gamma", "Authorization"})
        EXPECT_THAT(service.log(), Not(HasSubstr(secret)));
}

TEST(OfrepKeys, WithoutConfiguredKeysAnyKeyOrNoneIsAcceptedAndStderrSaysSo) {
    qotest::TempDir dir;
    FlagService service(FlagService::Config().data(dir.write("flags.json", kData)));
    ASSERT_TRUE(service.running()) << service.log();
    // The log is filled from another process, so the line may come a little after the service
    // counts as running; hence a wait instead of a single look.
    EXPECT_TRUE(service.waitForLog("every request is accepted"));
    // The first element spells out its type because the list's element type is deduced from it;
    // the nested braces of the second would not give one.
    for (std::vector<std::string> headers :
         {std::vector<std::string>{}, {"Authorization: Bearer whatever-key"}}) {
        auto response = httpPost(service.url() + "/ofrep/v1/evaluate/flags",
                                 R"({"context": {"targetingKey": "alice"}})", headers);
        EXPECT_EQ(response.status, 200);
    }
    EXPECT_EQ(service.stop(), 0);
    EXPECT_THAT(service.log(), Not(HasSubstr("whatever-key")));
}

TEST_F(OfrepTest, BulkAnswersCarryAnEntityTagThatIfNoneMatchTurnsInto304) {
    const std::string alice = R"({"context": {"targetingKey": "alice"}})";
    auto first = bulk(alice);
    ASSERT_EQ(first.status, 200);
    std::string tag = first.header("etag");
    // An empty tag would make the comparisons below meaningless, so the test ends here without
    // one.
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(bulk(alice).header("etag"), tag) << "the same answer must carry the same tag";

    struct Case {
        const char* name;
        std::string ifNoneMatch;
        long status;
    };
    // The tag carries its own quotes, so putting W/ in front gives a well-formed weak tag.
    // If-None-Match compares weakly: the prefix makes no difference, and one match in a list is
    // enough.
    const Case cases[] = {
        {"the tag", tag, 304},
        {"the tag, weak", "W/" + tag, 304},
        {"the tag in a list", "\"other\", " + tag, 304},
        {"any tag", "*", 304},
        {"another tag", "\"0123456789abcdef\"", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = bulk(alice, {"If-None-Match: " + c.ifNoneMatch});
        EXPECT_EQ(response.status, c.status);
        // The current tag comes with a 304 as well as with a 200, so a client that sent an old one
        // learns the new one.
        EXPECT_EQ(response.header("etag"), tag);
        if (c.status == 304) {
            EXPECT_EQ(response.body, "");
        }
    }

    // Another user's answer differs, so the tag of alice's must not stand for it.
    auto bob = bulk(R"({"context": {"targetingKey": "bob"}})", {"If-None-Match: " + tag});
    // A 304 here would make bob's client keep the values of alice.
    EXPECT_EQ(bob.status, 200);
    EXPECT_NE(bob.header("etag"), tag);

    // A change of the data makes a new answer under a new tag.
    ASSERT_EQ(httpRequest({"PUT", url("/admin/flags/ratio"), "3.5", {}, "", 30000}).status, 200);
    // "ratio" has no targeting, so its change from 2.5 to 3.5 shows in alice's answer, and her old
    // tag must no longer match.
    auto changed = bulk(alice, {"If-None-Match: " + tag});
    ASSERT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("etag"), tag);
    EXPECT_THAT(changed.body, HasSubstr("3.5"));
}

TEST_F(OfrepTest, WrongPathsAndMethodsGetClearAnswers) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        long status;
        const char* allow;
    };
    // An empty last column expects no Allow value; with 405 it names the one method the path
    // takes. "%zz" is not a pair of hex digits, so the key cannot be decoded and the request is
    // malformed (400), not merely for an unknown flag (404).
    const Case cases[] = {
        {"unknown path", "POST", "/ofrep/v2/evaluate/flags", 404, ""},
        {"root", "GET", "/", 404, ""},
        {"bulk with GET", "GET", "/ofrep/v1/evaluate/flags", 405, "POST"},
        {"single with PUT", "PUT", "/ofrep/v1/evaluate/flags/ratio", 405, "POST"},
        {"stream with POST", "POST", "/ofrep/v1/events", 405, "GET"},
        {"malformed escape in a key", "POST", "/ofrep/v1/evaluate/flags/bad%zz", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each request carries the valid key and a valid context, so neither can be the cause of
        // the refusal.
        auto response = httpRequest(
            {c.method, url(c.path), R"({"context": {"targetingKey": "a"}})", {kBearer}, "", 30000});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("allow"), c.allow);
        EXPECT_TRUE(parsed(response.body).contains("errorDetails") ||
                    parsed(response.body).contains("errorCode"))
            << response.body;
    }
    expectServing();
}

TEST_F(OfrepTest, OversizedBodiesAndHeadersAreRefusedAndLargeContextsServed) {
    // Just under the bound: a context with thousands of attributes is still a context.
    json big = {{"context", {{"targetingKey", "bob"}, {"isInsider", true}}}};
    // An entry takes at most 25 bytes in the dump, as in "attribute19999":"value" with its comma,
    // so 20000 of them add less than 500,000 bytes to the body.
    for (int i = 0; i < 20000; ++i)
        big["context"]["attribute" + std::to_string(i)] = "value";
    std::string bigText = big.dump();
    ASSERT_LT(bigText.size(), 1024u * 1024u);
    auto served = single("beta", bigText);
    EXPECT_EQ(served.status, 200) << served.body;
    // The default of "beta" is false, so true proves that isInsider was read from the large
    // context.
    EXPECT_EQ(parsed(served.body)["value"], true);

    // One byte over 1 MiB, 1,048,577 spaces. They are no JSON either, so 413 instead of 400 shows
    // that the size decides first.
    auto tooLarge = bulk(std::string(1024 * 1024 + 1, ' '));
    EXPECT_EQ(tooLarge.status, 413);
    // The body is small and valid; the single header line of more than 71,680 bytes is what gets
    // refused.
    auto hugeHeader = bulk(R"({"context": {"targetingKey": "a"}})",
                           {"X-Padding: " + std::string(70 * 1024, 'x')});
    EXPECT_EQ(hugeHeader.status, 431);
    expectServing();
}

// Bytes on a raw connection: what no HTTP client library would send.
std::string exchange(int port, const std::string& bytes) {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    net::write(socket, net::buffer(bytes));
    // Ends the sending side alone: the service sees the end of the input while its answers can
    // still be read. Without this, a connection kept alive could leave both sides waiting for each
    // other.
    socket.shutdown(net::ip::tcp::socket::shutdown_send);
    std::string answer;
    boost::system::error_code ec;
    // Reads until the service closes the connection. That end is reported as an error, so ec is
    // taken to avoid an exception and then ignored. There is no timeout here.
    net::read(socket, net::dynamic_buffer(answer), ec);
    return answer;
}

TEST_F(OfrepTest, MalformedRequestsGet400AndTheServiceGoesOn) {
    // In order: no request line, an unsupported version, a length that is no number, a chunk size
    // that is not hexadecimal, and a header line without a colon.
    const char* const requests[] = {
        "GARBAGE\r\n\r\n",
        "POST /ofrep/v1/evaluate/flags HTTP/9.9\r\n\r\n",
        "POST /ofrep/v1/evaluate/flags HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n",
        ("POST /ofrep/v1/evaluate/flags HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "zz\r\n"),
        "POST /ofrep/v1/evaluate/flags HTTP/1.1\r\nBad Header\r\n\r\n",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        EXPECT_THAT(exchange(service_->port(), request), StartsWith("HTTP/1.1 400"));
    }
    // A peer that sends half a request and goes away gets nothing, and costs nothing.
    EXPECT_EQ(exchange(service_->port(), "POST /ofrep/v1/evaluate/flags HTTP/1.1\r\nHo"), "");
    expectServing();
}

// The answers on a raw connection, one after the other: status line, header lines and body.
struct RawAnswer {
    std::string statusLine;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};
// Takes its own copy and cuts one answer off the front in each round: the head up to the blank
// line, then as many bytes as Content-Length says.
std::vector<RawAnswer> rawAnswers(std::string bytes) {
    std::vector<RawAnswer> answers;
    while (!bytes.empty()) {
        std::size_t end = bytes.find("\r\n\r\n");
        // A head that was cut off ends the loop and is left out, so callers notice it by the
        // number of answers.
        if (end == std::string::npos)
            break;
        RawAnswer answer;
        std::istringstream lines(bytes.substr(0, end));
        std::getline(lines, answer.statusLine);
        // getline splits at the line feed, which leaves the carriage return of each CRLF at the
        // end.
        if (!answer.statusLine.empty() && answer.statusLine.back() == '\r')
            answer.statusLine.pop_back();
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            // Expects a colon followed by one space: in "etag: x" the colon is at 4 and the value
            // starts at 6. If a header is repeated, the last one stays.
            answer.headers[name] = line.substr(colon + 2);
        }
        // Without the header the body counts as empty, as for a 304. The length must match the
        // bytes really sent, or the next answer would be cut at the wrong place.
        std::size_t length = answer.headers.count("content-length")
                                 ? std::stoul(answer.headers["content-length"])
                                 : 0;
        answer.body = bytes.substr(end + 4, length);
        // With a head of 100 bytes and a length of 20, the body starts at 104 and 124 bytes go, so
        // the next answer starts at 0.
        bytes.erase(0, end + 4 + length);
        answers.push_back(std::move(answer));
    }
    return answers;
}

// The bulk answer asked again comes from what was kept for the first, and must be the same answer
// whatever form the request takes: kept alive or closed, HTTP/1.1 or 1.0, polled or fetched.
TEST_F(OfrepTest, ABulkAnswerAskedAgainIsTheSameInEveryFormOfRequest) {
    const std::string alice = R"({"context": {"targetingKey": "alice", "country": "DE"}})";
    auto first = bulk(alice);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.header("etag");
    // extra stands between the last fixed header and the blank line, so it must be empty or made
    // of whole lines, each with its own CRLF.
    auto post = [&](const char* version, const std::string& extra) {
        return std::string("POST /ofrep/v1/evaluate/flags HTTP/") + version + "\r\nHost: x\r\n" +
               kBearer + "\r\nContent-Length: " + std::to_string(alice.size()) + "\r\n" + extra +
               "\r\n" + alice;
    };
    const std::string poll = "If-None-Match: " + tag + "\r\n";
    struct Case {
        const char* name;
        std::string requests;
        std::vector<const char*> statusLines;
        const char* lastConnection;  // the last answer's Connection header
    };
    // Requests of one case are joined and sent in one go, so the answers must come back in the
    // same order over one connection. HTTP/1.0 closes by default and needs no Connection header
    // for that; staying open is the exception there and has to be stated.
    const Case cases[] = {
        {"kept alive, then closed",
         post("1.1", "") + post("1.1", "") + post("1.1", "Connection: close\r\n"),
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         "close"},
        {"polled, fetched, polled and closed",
         post("1.1", poll) + post("1.1", "") + post("1.1", poll + "Connection: close\r\n"),
         {"HTTP/1.1 304 Not Modified", "HTTP/1.1 200 OK", "HTTP/1.1 304 Not Modified"},
         "close"},
        {"HTTP/1.0", post("1.0", ""), {"HTTP/1.0 200 OK"}, ""},
        {"HTTP/1.0 kept alive, polled",
         post("1.0", "Connection: keep-alive\r\n" + poll),
         {"HTTP/1.0 304 Not Modified"},
         "keep-alive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = rawAnswers(exchange(service_->port(), c.requests));
        // Fatal, because the loop indexes statusLines by the answer's position and back() needs at
        // least one answer.
        ASSERT_EQ(answers.size(), c.statusLines.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].statusLine, c.statusLines[i]) << i;
            EXPECT_EQ(answers[i].headers["etag"], tag) << i;
            bool full = answers[i].statusLine.find(" 200 ") != std::string::npos;
            // A full answer must equal the first one byte for byte, not just as JSON; a 304 must
            // have no body.
            EXPECT_EQ(answers[i].body, full ? first.body : "") << i;
            if (full) {
                EXPECT_EQ(answers[i].headers["content-type"], "application/json") << i;
            }
        }
        EXPECT_EQ(answers.back().headers["connection"], c.lastConnection);
    }
}

TEST_F(OfrepTest, AClientThatAsksToContinueIsToldToBeforeItSendsItsBody) {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service_->port())});
    const std::string body = R"({"context": {"targetingKey": "alice"}})";
    // Sends the head alone and holds the body back, so an interim answer can only be a reaction to
    // the Expect header.
    net::write(socket, net::buffer("POST /ofrep/v1/evaluate/flags/ratio HTTP/1.1\r\nHost: x\r\n" +
                                   kBearer + "\r\nExpect: 100-continue\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"));
    // Such a client waits for the interim answer (curl for a second) before it sends the body.
    std::string interim;
    net::read_until(socket, net::dynamic_buffer(interim), "\r\n\r\n");
    EXPECT_THAT(interim, StartsWith("HTTP/1.1 100 Continue\r\n"));
    net::write(socket, net::buffer(body));
    // read_until may take in more than it was asked for, so whatever follows the interim head is
    // kept as the start of the real answer.
    std::string answer = interim.substr(interim.find("\r\n\r\n") + 4);
    // Reads up to a member of the JSON body instead of to the end, because the connection may stay
    // open after the answer.
    net::read_until(socket, net::dynamic_buffer(answer), "\"reason\"");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(OfrepTest, ManyConnectionsAtOnceAreAllServed) {
    namespace net = boost::asio;
    // Idle connections that never send a byte hold no thread of the service.
    net::io_context io;
    // Declared after io so that the sockets are destroyed before the context they belong to; until
    // then all 300 connections stay open beside the requests below.
    std::vector<net::ip::tcp::socket> idle;
    for (int i = 0; i < 300; ++i) {
        idle.emplace_back(io);
        idle.back().connect(
            {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service_->port())});
    }
    constexpr int kClients = 64;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value, since the loop changes it while the threads run; ok by
        // reference, as it outlives them all.
        clients.emplace_back([&, i] {
            auto response =
                bulk(R"({"context": {"targetingKey": "user-)" + std::to_string(i) + R"("}})");
            // The threads only count successes, and the main thread checks the total after joining
            // them.
            if (response.status == 200)
                ++ok;
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(ok.load(), kClients);
    expectServing();
}

}  // namespace
