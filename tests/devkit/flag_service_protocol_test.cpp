// The flag service's decisions apart from any socket, and those that no loopback test can reach:
// which peers the admin API answers (every loopback test's peer is loopback), how keys, entity
// tags, request targets, admin bodies and outages are read, which connections a change reaches,
// and what a reload of the data file keeps.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_executor.hpp>

#include "Access.h"
#include "Admin.h"
#include "ChangeLog.h"
#include "Connections.h"
#include "DataFileWatch.h"
#include "Endpoints.h"
#include "EntityTag.h"
#include "FlagStore.h"
#include "Log.h"
#include "RequestTarget.h"
#include "StreamToken.h"
#include "support/Files.h"

namespace {

using flagservice::ClientKeys;
using flagservice::json;
using flagservice::Outage;

TEST(FlagServiceProtocol, OnlyLoopbackPeersReachTheAdminApiAndTheConsole) {
    struct Case {
        const char* address;
        // This column is about the address alone, while the next one also depends on the Host and
        // Origin headers. A peer can be loopback and still be turned away.
        bool loopback;
        bool admitted;                        // to the admin API and the console alike
        // The defaults stand for an ordinary local client, so the rows about addresses differ in
        // the address and nothing else.
        const char* host = "127.0.0.1:8787";  // nullptr: no Host header
        const char* origin = nullptr;
    };
    // Addresses as a peer's would read; nothing is sent to any of them. The remote ones are from
    // the ranges set aside for documentation, and the unspecified address is never a peer's.
    const Case cases[] = {
        {"127.0.0.1", true, true},
        {"127.255.3.9", true, true},
        {"::1", true, true},
        {"::ffff:127.0.0.1", true, true},
        {"192.0.2.1", false, false},
        {"198.51.100.20", false, false},
        {"0.0.0.0", false, false},
        {"::ffff:203.0.113.3", false, false},
        {"fe80::1", false, false},
        {"::", false, false},
        {"", false, false},
        {"localhost", false, false},
        // A loopback peer is admitted through a loopback name on any port (an ssh forward's too),
        // and from a page of that same origin; not through another name that was pointed at
        // 127.0.0.1, nor from another page, even one on another local port.
        {"127.0.0.1", true, true, "localhost:9999"},
        {"127.0.0.1", true, true, "[::1]:8787"},
        {"127.0.0.1", true, true, "127.0.0.1"},
        {"127.0.0.1", true, true, nullptr},
        {"127.0.0.1", true, false, "rebound.example:8787"},
        {"127.0.0.1", true, false, "127.0.0.1.example"},
        {"127.0.0.1", true, false, "[::1"},
        {"127.0.0.1", true, true, "127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"127.0.0.1", true, true, "localhost:9999", "http://localhost:9999"},
        {"127.0.0.1", true, false, "127.0.0.1:8787", "http://127.0.0.1:8788"},
        {"127.0.0.1", true, false, "127.0.0.1:8787", "https://attacker.example"},
        {"127.0.0.1", true, false, "127.0.0.1:8787", "null"},
        {"192.0.2.1", false, false, "127.0.0.1:8787", "http://127.0.0.1:8787"},
    };
    flagservice::FlagStore store(json::parse(R"({"a":{"value":1}})"));
    // Default options and a small store are enough, because route takes the peer's address as an
    // argument and needs no socket. That is how a remote peer can be tried here.
    flagservice::Endpoints endpoints(flagservice::Options{}, store);
    // The admin API is tried with a read and a write, and the console with and without its final
    // slash, so that no spelling slips past the check.
    const std::pair<boost::beast::http::verb, const char*> routes[] = {
        {boost::beast::http::verb::get, "/admin/status"},
        {boost::beast::http::verb::put, "/admin/flags/a"},
        {boost::beast::http::verb::get, "/console/"},
        {boost::beast::http::verb::get, "/console"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flagservice::isLoopback(c.address), c.loopback) << c.address;
        for (const auto& [method, path] : routes) {
            // 11 is how Beast writes HTTP/1.1.
            flagservice::Request request(method, path, 11);
            if (c.host)
                request.set(boost::beast::http::field::host, c.host);
            if (c.origin)
                request.set(boost::beast::http::field::origin, c.origin);
            request.body() = "2";
            auto action = endpoints.route(request, c.address, store.version());
            // Only 403 counts as turned away; any other status means that the request got past the
            // check, whatever came of it. Comparing the two truth values tests both directions at
            // once.
            EXPECT_EQ(action.response.result_int() == 403, !c.admitted)
                << c.address << " " << (c.host ? c.host : "(no host)") << " "
                << (c.origin ? c.origin : "") << " " << path << ": " << action.response.body();
        }
    }
    // The store began with 1 and the PUT body is 2, so a PUT takes effect within route itself.
    // Without this the 403 checks would also pass if admitted requests did nothing.
    EXPECT_EQ((*store.snapshot().flags)["a"]["value"], 2) << "an admitted PUT changed the flag";
}

TEST(FlagServiceProtocol, BearerTokensMatchAConfiguredKeyExactly) {
    ClientKeys keys({"alpha-key", "beta-key"});
    struct Case {
        const char* authorization;
        bool accepted;
    };
    // The scheme may be in any letter case and blanks around the key are ignored, but the key
    // itself must match in full and in case. Prefixes, longer keys, another scheme and a bare key
    // are all refused.
    const Case cases[] = {
        {"Bearer alpha-key", true},
        {"Bearer beta-key", true},
        {"BEARER beta-key", true},
        {"  Bearer alpha-key ", true},
        {"Bearer  alpha-key", true},
        {"Bearer alpha-ke", false},
        {"Bearer alpha-keyy", false},
        {"Bearer ALPHA-KEY", false},
        {"Bearer", false},
        {"Bearer ", false},
        {"Bearealpha-key", false},
        {"Basic alpha-key", false},
        {"alpha-key", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys.accepts(c.authorization), c.accepted) << c.authorization;
    EXPECT_FALSE(keys.acceptsAll());

    // With no keys configured everyone is let in, even a request that sends no header. An empty
    // list therefore opens the service rather than closing it.
    ClientKeys none({});
    EXPECT_TRUE(none.acceptsAll());
    EXPECT_TRUE(none.accepts(""));
    EXPECT_TRUE(none.accepts("Bearer anything"));
}

// The change stream's credential opens that stream alone, for a few minutes after the answer that
// named it, and only as this service made it.
TEST(FlagServiceProtocol, AStreamTokenOpensItsOwnPathWhileItIsFresh) {
    using flagservice::StreamTokens;
    const std::string path = "/ofrep/v1/events";
    const StreamTokens tokens;
    // The time is 7 seconds after a midnight, which is also the start of a slot. The expiry counts
    // from the slot's start, so seen from here a token lives 7 seconds less than kLifetime. The
    // offsets of 7 and 8 seconds below land on its last moments.
    const StreamTokens::Clock::time_point made{std::chrono::hours(24 * 20000) +
                                               std::chrono::seconds(7)};
    const std::string token = tokens.make(path, made);
    // A token is its expiry as a number, a dot and a code. The rows below take it apart at the dot
    // to change one half and keep the other.
    const std::string expiry = token.substr(0, token.find('.'));
    std::string flipped = token;
    // The last character is swapped for one that surely differs, so the changed token can't turn
    // out equal to the real one.
    flipped.back() = flipped.back() == '0' ? '1' : '0';

    // The bulk answers of one slot are the same bytes, and so keep their entity tag.
    EXPECT_EQ(tokens.make(path, made + StreamTokens::kSlot - std::chrono::seconds(8)), token);
    // The check before this one falls 7 + kSlot - 8 seconds after the slot began, its last second,
    // and still gives the same token. One whole slot after the first time, a new one is due.
    EXPECT_NE(tokens.make(path, made + StreamTokens::kSlot), token);

    struct Case {
        const char* name;
        std::string token;
        std::string path;
        std::chrono::seconds after;
        bool accepted;
    };
    // At kLifetime - 8 seconds the token has one second left; at kLifetime - 7 it has reached its
    // expiry and is refused, so the limit itself is outside. The code covers both the path and the
    // expiry, and it is bound to the object that made it: a second StreamTokens gives a token for
    // the same path and time that this one refuses.
    const Case cases[] = {
        {"fresh", token, path, std::chrono::seconds(0), true},
        {"near the end of its life", token, path, StreamTokens::kLifetime - std::chrono::seconds(8),
         true},
        {"expired", token, path, StreamTokens::kLifetime - std::chrono::seconds(7), false},
        {"for another path", token, "/ofrep/v1/evaluate/flags", std::chrono::seconds(0), false},
        {"its code changed", flipped, path, std::chrono::seconds(0), false},
        {"a later expiry with the same code",
         std::to_string(std::stoll(expiry) + 3600) + token.substr(expiry.size()), path,
         std::chrono::seconds(0), false},
        {"another service's", StreamTokens().make(path, made), path, std::chrono::seconds(0),
         false},
        {"its code alone", token.substr(expiry.size() + 1), path, std::chrono::seconds(0), false},
        {"its code cut short", token.substr(0, token.size() - 2), path, std::chrono::seconds(0),
         false},
        {"a client key", "test-client-key-5e1f0c", path, std::chrono::seconds(0), false},
        {"empty", "", path, std::chrono::seconds(0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokens.accepts(c.token, c.path, made + c.after), c.accepted) << c.name;
}

TEST(FlagServiceProtocol, IfNoneMatchNamesATagInAnyOfItsForms) {
    const std::string tag = flagservice::entityTag("{\"flags\":[]}");
    // The quotes are part of the tag, as HTTP wants them in the header, so the tag can be sent
    // just as it is.
    ASSERT_EQ(tag.front(), '"');
    ASSERT_EQ(tag.back(), '"');
    EXPECT_EQ(flagservice::entityTag("{\"flags\":[]}"), tag);
    EXPECT_NE(flagservice::entityTag("{\"flags\":[1]}"), tag);
    // The tag without its quotes must match too, for clients that strip them.
    std::string bare = tag.substr(1, tag.size() - 2);
    struct Case {
        std::string header;
        bool hits;
    };
    // The W/ mark is ignored, a list is searched entry by entry, and a star matches whatever the
    // tag is. The last row joins that mark to a tag without its first character: ignoring the mark
    // must not loosen the comparison of the rest.
    const Case cases[] = {
        {tag, true},
        {"W/" + tag, true},
        {bare, true},
        {"\"a\", " + tag + ", \"b\"", true},
        {"*", true},
        {"\"a\",\"b\"", false},
        {"", false},
        {"\"\"", false},
        {"W/\"" + bare.substr(1) + "\"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flagservice::noneMatchHits(c.header, tag), c.hits) << c.header;
}

// An unchanged poll is answered from the tag alone, so the tag must tell apart every pair of
// users the evaluator tells apart, and every two data states, and nothing else.
TEST(FlagServiceProtocol, AnswerTagsStandForTheDataAndTheUserAsTheEvaluatorReadsThem) {
    // Every field that a row below changes, except anonymous, has a value here, so changing or
    // emptying it is a real difference.
    flagdata::User base;
    base.key = "alice";
    base.email = "alice@example.com";
    base.country = "DE";
    base.custom = json::parse(R"({"plan": "pro", "seats": 3})");
    const std::string seed =
        "digest\0"
        "7\0http://127.0.0.1:1";
    const std::string tag = flagservice::answerTag(seed, base);
    // 32 characters and the two quotes.
    ASSERT_EQ(tag.size(), 34u);
    ASSERT_EQ(tag.front(), '"');

    struct Case {
        const char* name;
        // Lambdas that capture nothing turn into plain function pointers, so a row can hold its
        // own edit of the user.
        void (*change)(flagdata::User&);
        std::string seed;
        bool same;
    };
    const Case cases[] = {
        {"the same", [](flagdata::User&) {}, seed, true},
        {"members in another order",
         [](flagdata::User& u) { u.custom = json::parse(R"({"seats": 3, "plan": "pro"})"); }, seed,
         true},
        {"another key", [](flagdata::User& u) { u.key = "bob"; }, seed, false},
        {"another email", [](flagdata::User& u) { u.email = "bob@example.com"; }, seed, false},
        {"another country", [](flagdata::User& u) { u.country = "AT"; }, seed, false},
        {"anonymous", [](flagdata::User& u) { u.anonymous = true; }, seed, false},
        {"another attribute", [](flagdata::User& u) { u.custom["seats"] = 4; }, seed, false},
        {"no attributes", [](flagdata::User& u) { u.custom = json(); }, seed, false},
        // Parts moved from one field to the next must not read the same.
        {"key and email run together",
         [](flagdata::User& u) {
             u.key = "alicealice@example.com";
             u.email = "";
         },
         seed, false},
        {"other data", [](flagdata::User&) {},
         "other\0"
         "7\0http://127.0.0.1:1",
         false},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh copy, so that its difference is the only one.
        flagdata::User user = base;
        c.change(user);
        EXPECT_EQ(flagservice::answerTag(c.seed, user) == tag, c.same) << c.name;
    }
}

// The request log's time, to the microsecond, on lines a thread writes one after the other.
TEST(FlagServiceProtocol, LogEventsCarryTheirTimeToTheMicrosecond) {
    using namespace std::chrono;
    // Midnight in UTC, so the rows below can be added up by eye.
    const auto second = flagservice::WallClock::time_point(seconds(1766620800));  // 2025-12-25
    struct Case {
        flagservice::WallClock::time_point when;
        const char* line;
    };
    // The microseconds are padded to six digits: 42 becomes 000042, and 120000 keeps its zeros. 37
    // hours after midnight is 13:00 on the next day. The last row goes back to the first second,
    // so a date kept from the line before would show.
    const Case cases[] = {
        {second, "2025-12-25T00:00:00.000000Z a b\n"},
        {second + microseconds(42), "2025-12-25T00:00:00.000042Z a b\n"},
        {second + microseconds(999999), "2025-12-25T00:00:00.999999Z a b\n"},
        {second + hours(37) + minutes(5) + seconds(9) + microseconds(120000),
         "2025-12-26T13:05:09.120000Z a b\n"},
        {second + microseconds(1), "2025-12-25T00:00:00.000001Z a b\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        // The parts are joined just as given, and the time in front and the newline at the end are
        // added by logEvent.
        flagservice::logEvent({"a", " ", "b"}, c.when);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
}

flagservice::Request bulkRequest(const std::string& body) {
    flagservice::Request request{flagservice::http::verb::post, "/ofrep/v1/evaluate/flags", 11};
    request.body() = body;
    // This sets Content-Length from the body, so it has to come after the body is in place.
    request.prepare_payload();
    return request;
}

// The body of the bulk answer `endpoints` gives `body`, however it was composed.
std::string bulkAnswer(flagservice::Endpoints& endpoints, const std::string& body) {
    // The loopback address keeps the peer check out of the way, whatever path the request names.
    flagservice::Action action = endpoints.route(bulkRequest(body), "127.0.0.1", 0);
    // An evaluation may come back as a prepared answer or as a plain response, and only one of the
    // two holds the body.
    return action.prepared ? action.prepared->response.body() : action.response.body();
}

// Answers are kept per request body and data version: more users than a thread keeps, asked in
// turn, and asked again after a change, each get their own answer from the data as it is.
TEST(FlagServiceProtocol, KeptAnswersAreEachBodysOwnAndFollowTheData) {
    // Chosen to be more than a thread keeps, so that answers are dropped and made again while the
    // test runs.
    constexpr int kUsers = 600;
    // User number i gets the value i, so an answer given to the wrong user shows as a wrong
    // number, and -1 shows that no target matched.
    json targets = json::object();
    for (int i = 0; i < kUsers; ++i)
        targets["u" + std::to_string(i)] = i;
    flagservice::FlagStore store(json{{"who", {{"value", -1}, {"targets", targets}}}});
    flagservice::Endpoints endpoints(flagservice::Options{}, store);
    // For 7 this gives a body whose targetingKey is u7. The bodies differ in that number alone,
    // which is the part that has to keep their answers apart.
    auto body = [](int i) {
        return R"({"context": {"targetingKey": "u)" + std::to_string(i) + "\"}}";
    };
    auto value = [&](int i) {
        json answer = json::parse(bulkAnswer(endpoints, body(i)));
        return answer["flags"][0]["value"];
    };
    // The first round makes the answers. The second asks for all of them again, when some are
    // still kept and others have been pushed out, and neither kind may differ.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kUsers; ++i)
            ASSERT_EQ(value(i), i) << "round " << round << ", user " << i;

    // Only u7's target changes, but the put makes a new version of the whole data. A kept answer
    // of the old version would still give 7 here.
    targets["u7"] = 700;
    store.put("who", json{{"value", -1}, {"targets", targets}});
    EXPECT_EQ(value(7), 700);
    // This user's value is the same as before, and it must still be right when its answer is made
    // from the new version.
    EXPECT_EQ(value(8), 8);
}

// The tag is known before the answer; it must still tell this data from other data that has the
// same version, such as the data of an earlier run on the same port.
TEST(FlagServiceProtocol, TagsOfTheSameVersionOfOtherDataDiffer) {
    const std::string alice = R"({"context": {"targetingKey": "alice"}})";
    // Each call builds its own store, so every one is at its first version. Only the content can
    // then make two tags differ.
    auto tagOf = [&](const char* flags) {
        flagservice::FlagStore store(json::parse(flags));
        flagservice::Endpoints endpoints(flagservice::Options{}, store);
        flagservice::Action action = endpoints.route(bulkRequest(alice), "127.0.0.1", 0);
        EXPECT_TRUE(action.prepared);
        return action.prepared
                   ? std::string(action.prepared->response[flagservice::http::field::etag])
                   : std::string();
    };
    const std::string one = tagOf(R"({"a": {"value": 1}})");
    // A second store with the same flags gives the same tag, so a client's tag still holds after a
    // restart with unchanged data.
    EXPECT_EQ(tagOf(R"({"a": {"value": 1}})"), one);
    EXPECT_NE(tagOf(R"({"a": {"value": 2}})"), one);
}

TEST(FlagServiceProtocol, LogLinesShowThePathAloneWithOddBytesEscaped) {
    struct Case {
        std::string target;
        const char* logged;
    };
    // The query is dropped whole, as it can carry a token. Blanks, control characters and bytes
    // beyond ASCII are written as percent escapes, so a line break in a target can't begin a log
    // line of its own, and the blank before the status stays the end of the path.
    const Case cases[] = {
        {"/ofrep/v1/evaluate/flags", "/ofrep/v1/evaluate/flags"},
        {"/ofrep/v1/events?since=3&token=secret", "/ofrep/v1/events"},
        {"/admin/flags/a b", "/admin/flags/a%20b"},
        {std::string("/x\r\nFORGED 200\x7f\xc3\xa9"), "/x%0D%0AFORGED%20200%7F%C3%A9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flagservice::loggablePath(c.target), c.logged);
}

TEST(FlagServiceProtocol, RequestTargetsSplitAtTheFirstQuestionMarkAndKeysArePercentDecoded) {
    struct Split {
        const char* target;
        const char* path;
        const char* query;
    };
    // Only the first question mark divides: in the fourth row the second one stays in the query. A
    // target that ends in a question mark reads like one that has none.
    const Split splits[] = {
        {"/ofrep/v1/events", "/ofrep/v1/events", ""},
        {"/ofrep/v1/events?since=3", "/ofrep/v1/events", "since=3"},
        {"/a?", "/a", ""},
        {"/a?b=1?c=2", "/a", "b=1?c=2"},
        {"?x", "", "x"},
    };
    for (const Split& c : splits) {
        auto got = flagservice::splitTarget(c.target);
        EXPECT_EQ(got.path, c.path) << c.target;
        EXPECT_EQ(got.query, c.query) << c.target;
    }

    struct Decode {
        const char* text;
        // No value means that the text is refused, which is not the same as the empty key that
        // empty text gives.
        std::optional<std::string> decoded;
    };
    // Each percent sign needs two hexadecimal digits after it. In %%41 the first sign is followed
    // by %4, so the text is refused rather than read as a sign and an A. %00 gives a string of one
    // NUL, and %2F gives a slash inside the key.
    const Decode decodes[] = {
        {"plain-key", "plain-key"},
        {"a%20b", "a b"},
        {"%41%62", "Ab"},
        {"caf%C3%a9", "caf\xc3\xa9"},
        {"a%2Fb%3F", "a/b?"},
        {"%00", std::string(1, '\0')},
        {"", ""},
        {"%", std::nullopt},
        {"ab%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%%41", std::nullopt},
        {"a%4g", std::nullopt},
    };
    for (const Decode& c : decodes)
        EXPECT_EQ(flagservice::percentDecode(c.text), c.decoded) << c.text;
}

TEST(FlagServiceProtocol, AdminBodiesAreDefinitionsWithAValueOrBareValues) {
    struct Case {
        std::string body;
        std::optional<json> definition;  // nothing: refused
        const char* error;               // a part of the reason, when refused
    };
    // A bare value is wrapped as the flag's value, null included. An object is taken for a
    // definition, so a flag whose value is itself an object has to be written inside "value", as
    // in the sixth row. The 600 arrays are well-formed JSON and fail for their depth alone.
    const Case cases[] = {
        {"true", json{{"value", true}}, ""},
        {" 20 ", json{{"value", 20}}, ""},
        {"\"text\"", json{{"value", "text"}}, ""},
        {"null", json{{"value", nullptr}}, ""},
        {"[1,2]", json{{"value", {1, 2}}}, ""},
        {R"({"value":{"a":1}})", json{{"value", {{"a", 1}}}}, ""},
        {R"({"value":0,"targets":{"alice":1},"rules":[]})",
         json{{"value", 0}, {"targets", {{"alice", 1}}}, {"rules", json::array()}}, ""},
        // Whatever the data file takes as a fallthrough, or none for a disabled flag.
        {R"({"variants":{"a":1,"b":2},"rollout":{"a":50,"b":50}})",
         json{{"variants", {{"a", 1}, {"b", 2}}}, {"rollout", {{"a", 50}, {"b", 50}}}}, ""},
        {R"({"disabled":true})", json{{"disabled", true}}, ""},
        {R"({"disabled":false})", std::nullopt, "needs \"value\""},
        {"", std::nullopt, "empty"},
        {" \n", std::nullopt, "empty"},
        {"{", std::nullopt, "not valid JSON"},
        {std::string(600, '[') + std::string(600, ']'), std::nullopt, "nested deeper"},
        {R"({"a":1})", std::nullopt, "needs \"value\""},
        {R"({"targets":{"alice":1}})", std::nullopt, "needs \"value\""},
        {R"({"value":1,"targets":["alice"]})", std::nullopt, "\"targets\" must be an object"},
        {R"({"value":1,"rules":{}})", std::nullopt, "\"rules\" must be an array"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto got = flagservice::flagDefinition(c.body, error);
        // Comparing the optionals covers both outcomes: a refusal equals only a refusal, and an
        // accepted body must give exactly this definition.
        EXPECT_EQ(got, c.definition) << c.body;
        if (!c.definition) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.body << ": " << error;
        }
    }
}

TEST(FlagServiceProtocol, OutagesAreReadAsStagedAndDescribedAsRead) {
    struct Case {
        const char* body;
        std::optional<json> described;  // nothing: refused
        const char* error;              // a part of the reason, when refused
    };
    // A status alone implies the status mode. The rows stand on both sides of each limit: 400 and
    // 599 are taken, 399 and 600 are not, and for retryAfter 0 and 86400, the seconds of a day,
    // are the ends. Numbers sent as text or with a fraction are refused, and so are status fields
    // beside another mode.
    const Case cases[] = {
        {R"({"status":503})", json{{"mode", "status"}, {"status", 503}}, ""},
        {R"({"status":400})", json{{"mode", "status"}, {"status", 400}}, ""},
        {R"({"status":599,"retryAfter":0})",
         json{{"mode", "status"}, {"status", 599}, {"retryAfter", 0}}, ""},
        {R"({"status":429,"retryAfter":86400})",
         json{{"mode", "status"}, {"status", 429}, {"retryAfter", 86400}}, ""},
        {R"({"mode":"status","status":500})", json{{"mode", "status"}, {"status", 500}}, ""},
        {R"({"mode":"none"})", json{{"mode", "none"}}, ""},
        {R"({"mode":"drop"})", json{{"mode", "drop"}}, ""},
        {R"({"mode":"hang"})", json{{"mode", "hang"}}, ""},
        {R"({"status":399})", std::nullopt, "from 400 to 599"},
        {R"({"status":600})", std::nullopt, "from 400 to 599"},
        {R"({"status":"503"})", std::nullopt, "from 400 to 599"},
        {R"({"status":503.5})", std::nullopt, "from 400 to 599"},
        {R"({"mode":"status"})", std::nullopt, "from 400 to 599"},
        {R"({"status":503,"retryAfter":-1})", std::nullopt, "from 0 to 86400"},
        {R"({"status":503,"retryAfter":86401})", std::nullopt, "from 0 to 86400"},
        {R"({"status":503,"retryAfter":"7"})", std::nullopt, "from 0 to 86400"},
        {R"({"mode":"drop","status":503})", std::nullopt, "only with a status outage"},
        {R"({"mode":"hang","retryAfter":3})", std::nullopt, "only with a status outage"},
        {R"({"mode":"off"})", std::nullopt, "\"mode\" must be"},
        {R"({"mode":1})", std::nullopt, "\"mode\" must be"},
        {R"({"retryAfter":3})", std::nullopt, "give \"status\" or \"mode\""},
        {"{}", std::nullopt, "give \"status\" or \"mode\""},
        {"[]", std::nullopt, "must be a JSON object"},
        {"503", std::nullopt, "must be a JSON object"},
        {"", std::nullopt, "must be a JSON object"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto got = flagservice::readOutage(c.body, error);
        // This has to stop the test on a mismatch, since the lines below read through both
        // optionals.
        ASSERT_EQ(got.has_value(), c.described.has_value()) << c.body << ": " << error;
        if (!got) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.body << ": " << error;
            continue;
        }
        json described = flagservice::describe(*got);
        EXPECT_EQ(described, *c.described) << c.body;
        // What the admin API answers can be sent back to stage the same outage.
        auto again = flagservice::readOutage(described.dump(), error);
        ASSERT_TRUE(again) << described.dump() << ": " << error;
        // Reading the description and describing it again changes nothing, so the description
        // leaves out no setting it would have shown and invents none.
        EXPECT_EQ(flagservice::describe(*again), described);
    }
}

// A connection that only counts what it was told.
struct CountingStream : flagservice::ChangeStream {
    int outages = 0;
    int shutdowns = 0;
    int changes = 0;
    void outageChanged() override { ++outages; }
    void shutdown() override { ++shutdowns; }
    void dataChanged() override { ++changes; }
    // Asio's system executor belongs to no io_context, which is enough here because the test calls
    // the stream directly and posts nothing to it.
    boost::asio::any_io_executor executor() const override {
        return boost::asio::system_executor();
    }
};

TEST(FlagServiceProtocol, ChangesReachTheStreamsAndEveryConnectionWhileItIsOpen) {
    flagservice::Connections connections;
    EXPECT_TRUE(connections.empty());
    // Connections holds no ownership, so these shared pointers alone keep the three alive and
    // decide when each is gone.
    auto http = std::make_shared<CountingStream>();
    auto stream = std::make_shared<CountingStream>();
    auto closed = std::make_shared<CountingStream>();
    connections.add(http);
    connections.addStream(stream);
    connections.addStream(closed);
    // A stream is in both lists and a plain connection in one: three in all, two of them streams.
    EXPECT_EQ(connections.all().size(), 3u);
    EXPECT_EQ(connections.streams().size(), 2u);

    // Held weakly: a connection that is gone is in neither list, without a remove.
    CountingStream* gone = closed.get();
    // This was the last owner, so the object is destroyed here. Its old address is kept only to be
    // handed to remove later.
    closed.reset();
    for (const auto& connection : connections.all())
        connection->outageChanged();
    for (const auto& changed : connections.streams())
        changed->dataChanged();
    EXPECT_EQ(http->outages, 1);
    EXPECT_EQ(stream->outages, 1);
    EXPECT_EQ(http->changes, 0) << "only streams hear of data changes";
    EXPECT_EQ(stream->changes, 1);

    // The object behind this address no longer exists, so remove must compare the address and not
    // follow it. A connection that closes late can thus be removed after it has left the lists.
    connections.remove(gone);
    connections.remove(stream.get());
    EXPECT_EQ(connections.streams().size(), 0u) << "a removed stream is no stream either";
    // The test must stop here if the list is empty, because the next line reads its first entry.
    ASSERT_EQ(connections.all().size(), 1u);
    EXPECT_EQ(connections.all()[0].get(), http.get());
    connections.remove(http.get());
    EXPECT_TRUE(connections.empty());
}

// A stream on a serving thread of its own, as the fan-out sees it.
struct StreamOn : CountingStream {
    // The executor is copied from the context, and that is what tells one thread's streams from
    // another's. The contexts in the test below are never run.
    explicit StreamOn(boost::asio::io_context& context) : executor_(context.get_executor()) {}
    boost::asio::any_io_executor executor() const override { return executor_; }
    boost::asio::any_io_executor executor_;
};

TEST(FlagServiceProtocol, EachThreadHasItsOwnStreamsForAChangeToReach) {
    boost::asio::io_context first;
    boost::asio::io_context second;
    flagservice::Connections connections;
    // The first and the third stream share a context, with the second one added between them, so
    // the grouping can't come from the order of adding.
    auto a = std::make_shared<StreamOn>(first);
    auto b = std::make_shared<StreamOn>(second);
    auto c = std::make_shared<StreamOn>(first);
    auto http = std::make_shared<CountingStream>();
    connections.add(http);
    for (const auto& stream : {a, b, c})
        connections.addStream(stream);

    // A thread told of a change writes the streams it is given: never one of another thread's.
    auto streamsOf = [&](boost::asio::io_context& context) {
        std::vector<flagservice::ChangeStream*> found;
        for (const auto& thread : connections.threads()) {
            // Two executors compare equal when they belong to the same io_context, so this picks
            // out the entry of the thread asked for.
            if (thread->executor() != boost::asio::any_io_executor(context.get_executor()))
                continue;
            // Had an earlier entry with the same executor already given its streams, the list
            // would no longer be empty here.
            EXPECT_TRUE(found.empty()) << "a thread is listed once";
            std::vector<std::shared_ptr<flagservice::ChangeStream>> streams;
            thread->appendLive(streams);
            for (const auto& stream : streams)
                found.push_back(stream.get());
            // The order within a thread is not promised, so both sides are sorted by address
            // before they are compared.
            std::sort(found.begin(), found.end());
        }
        return found;
    };
    std::vector<flagservice::ChangeStream*> onFirst{a.get(), c.get()};
    std::sort(onFirst.begin(), onFirst.end());
    // The plain connection has an executor of its own kind but is no stream, so it adds no third
    // thread.
    EXPECT_EQ(connections.threads().size(), 2u);
    EXPECT_EQ(streamsOf(first), onFirst);
    EXPECT_EQ(streamsOf(second), std::vector<flagservice::ChangeStream*>{b.get()});
    EXPECT_EQ(connections.streamCount(), 3u);

    // One that closes is gone from its thread, and only from it.
    connections.remove(a.get());
    EXPECT_EQ(streamsOf(first), std::vector<flagservice::ChangeStream*>{c.get()});
    EXPECT_EQ(streamsOf(second), std::vector<flagservice::ChangeStream*>{b.get()});
    EXPECT_EQ(connections.streamCount(), 2u);
    // Removing one stream leaves the other two and the plain connection, which counts here though
    // not among the streams.
    EXPECT_EQ(connections.all().size(), 3u) << "the HTTP connection and two streams";
}

TEST(FlagServiceProtocol, AReloadServesValidDataAndKeepsTheFlagsOtherwise) {
    qotest::TempDir dir;
    const std::string path = dir.write("flags.json", R"({"flags":{"a":{"value":1}}})");
    // The store starts with a value other than the file's, so the first reload has a change to
    // make.
    flagservice::FlagStore store(json::parse(R"({"a":{"value":0}})"));
    std::vector<std::uint64_t> told;
    store.setListener([&](std::uint64_t version) { told.push_back(version); });
    boost::asio::io_context context;
    flagservice::DataFileWatch watch(context.get_executor(), path, store);
    flagservice::ChangeLog changes;
    // The log has to be attached before the first reload, or that change would be missing from the
    // list below.
    watch.recordChangesIn(changes);

    // The reload is called directly and the context is never run, so the test doesn't depend on
    // when the system reports a changed file.
    watch.reload();
    EXPECT_EQ(*store.snapshot().flags, json::parse(R"({"a":{"value":1}})"));
    // The store began at version 1, and the listener is told the new version once.
    EXPECT_EQ(told, std::vector<std::uint64_t>{2});
    json edit = changes.describe().at(0);
    EXPECT_EQ(edit["source"], "file");
    EXPECT_EQ(edit["keys"], json::array({"a"}));
    EXPECT_EQ(edit["version"], 2);

    // The same flags, written anew, make no version; nor does a file the service cannot serve.
    const char* unchanged[] = {R"({"flags": {"a": {"value": 1}}, "note": "saved again"})",
                               "{\"flags\":", R"({"flags":[]})", ""};
    // The first text has the same flags with other spacing and an added note. The others are
    // cut-off JSON, flags that are not an object, and an empty file, such as can be seen while an
    // editor is still saving. None may touch what is being served.
    for (const char* text : unchanged) {
        dir.write("flags.json", text);
        watch.reload();
        EXPECT_EQ(*store.snapshot().flags, json::parse(R"({"a":{"value":1}})")) << text;
        EXPECT_EQ(store.version(), 2u) << text;
    }
    EXPECT_EQ(told.size(), 1u);
    // The console lists each refusal with its reason; the unchanged rewrite is no change at all.
    json listed = changes.describe();
    // The first reload and three refusals. The rewrite with the same flags adds no entry, so four
    // reloads after the first leave only three.
    ASSERT_EQ(listed.size(), 4u) << listed.dump();
    // The newest come first, so these three are the refusals and the entry after them is the first
    // edit. They carry version 2 because that is what the service went on serving.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i]["source"], "refused") << listed[i].dump();
        EXPECT_EQ(listed[i]["version"], 2) << listed[i].dump();
        EXPECT_FALSE(listed[i].value("reason", "").empty()) << listed[i].dump();
    }
}

TEST(FlagServiceProtocol, AChangeNamesTheFlagsAddedChangedOrRemoved) {
    struct Case {
        const char* before;
        const char* after;
        // The names are expected in sorted order, each once, whether the flag was added, changed
        // or removed.
        std::vector<std::string> keys;
    };
    // The last row has all three kinds at once: a is removed, b is new and c has another value.
    const Case cases[] = {
        {R"({})", R"({})", {}},
        {R"({"a":{"value":1}})", R"({"a":{"value":1}})", {}},
        {R"({"a":{"value":1}})", R"({"a":{"value":2}})", {"a"}},
        {R"({"b":{"value":1}})",
         R"({"a":{"value":1},"b":{"value":1},"c":{"value":1}})",
         {"a", "c"}},
        {R"({"a":{"value":1},"b":{"value":1},"c":{"value":1}})",
         R"({"b":{"value":1}})",
         {"a", "c"}},
        {R"({"a":{"value":1},"c":{"value":1}})",
         R"({"b":{"value":1},"c":{"value":3}})",
         {"a", "b", "c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flagservice::changedKeys(json::parse(c.before), json::parse(c.after)), c.keys)
            << c.before << " -> " << c.after;
}

TEST(FlagServiceProtocol, TheChangeLogKeepsTheNewestChangesAndTellsOfEach) {
    flagservice::ChangeLog changes;
    int told = 0;
    changes.setListener([&] { ++told; });
    // Five more than fit, so the five oldest must have been dropped.
    const std::size_t total = flagservice::ChangeLog::kCapacity + 5;
    // Counting from 1 makes each change's version equal to its place in the sequence, which is
    // what the checks below rely on.
    for (std::size_t i = 1; i <= total; ++i)
        changes.record({flagservice::Change::Source::Admin, {}, {"k" + std::to_string(i)}, i, ""});
    EXPECT_EQ(told, static_cast<int>(total));
    // The sequence counts every change recorded, also those no longer kept, so it goes on growing
    // when the list is full.
    EXPECT_EQ(changes.sequence(), total);
    json listed = changes.describe();
    ASSERT_EQ(listed.size(), flagservice::ChangeLog::kCapacity);
    EXPECT_EQ(listed.front()["version"], total) << "the newest first";
    // With five dropped, the oldest one left is version 6, whatever the capacity is.
    EXPECT_EQ(listed.back()["version"], total - flagservice::ChangeLog::kCapacity + 1);
}

}  // namespace
