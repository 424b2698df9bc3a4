// The OFREP documents from the service's side, as plain functions of their input: the context read
// into a user, the answers and refusals written, the change events; and that the client's side of
// the same documents reads back what the service wrote.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flagdata/Evaluator.h"
#include "ofrep/ChangeEvent.h"
#include "ofrep/Evaluation.h"
#include "ofrep/EventStream.h"
#include "ofrep/Ofrep.h"

namespace {

using flagdata::Reason;
using flagdata::User;
using nlohmann::json;

// Runs tables of JSON bodies, users and flag definitions through the ofrep functions in memory and
// compares what comes out with the expected result. Starting and expected users are both built by
// this helper and compared by expectSameUser. The single-flag and bulk tests share the constant
// kFlags, so a flag with a value added there also changes the expected bulk list. The round-trip
// tests hand the text one side writes straight to the other side's reader. No test leaves state
// behind for another, so they can run in any order.
User user(std::string key, std::string email = "", std::string country = "", bool anonymous = false,
          json custom = json::object()) {
    // The values are matched to User by position, and key, email and country are all strings, so
    // swapping two of them would still compile and quietly build the wrong user.
    return {std::move(key), std::move(email), std::move(country), anonymous, std::move(custom)};
}

// Compares field by field with EXPECT, so one failing run shows all the differing fields. A field
// added to User goes unchecked until it gets a line here.
void expectSameUser(const User& got, const User& want) {
    EXPECT_EQ(got.key, want.key);
    EXPECT_EQ(got.email, want.email);
    EXPECT_EQ(got.country, want.country);
    EXPECT_EQ(got.anonymous, want.anonymous);
    EXPECT_EQ(got.custom, want.custom);
}

// ---- the context read into a user ---------------------------------------------------------------

struct ContextRow {
    // Becomes the last part of the GoogleTest test name, so it must be unique in its table and
    // hold only letters, digits and underscores.
    const char* name;
    std::string body;
    User user;
};

void PrintTo(const ContextRow& row, std::ostream* out) {
    *out << row.name << ": " << row.body;
}

class ReadsAContext : public testing::TestWithParam<ContextRow> {};

TEST_P(ReadsAContext, IntoTheUserItDescribes) {
    const ContextRow& row = GetParam();
    // The user starts with each field filled, so a field that readUser merely skips shows up. For
    // KeyAlone the email must go from "old@x" to "", anonymous from true to false, and custom from
    // {"stale":1} to an empty object.
    User got = user("left-over", "old@x", "XX", true, {{"stale", 1}});
    auto error = ofrep::readUser(row.body, got);
    // The streamed message is evaluated only when the assertion fails, so the empty error of a
    // successful read is never dereferenced.
    ASSERT_FALSE(error) << error->code << ": " << error->details;
    expectSameUser(got, row.user);
}

// An empty targetingKey is accepted, while a missing or null one is refused in the next table.
// Null also has two meanings here: for email, country and anonymous it gives the default, but the
// custom attribute "note" stays in custom with the value null.
INSTANTIATE_TEST_SUITE_P(
    OfrepEvaluation, ReadsAContext,
    testing::Values(
        ContextRow{"KeyAlone", R"({"context":{"targetingKey":"alice"}})", user("alice")},
        ContextRow{"EmptyKey", R"({"context":{"targetingKey":""}})", user("")},
        ContextRow{"EveryAttribute",
                   R"({"context":{"targetingKey":"bob","email":"b@x","country":"DE",
                                  "anonymous":true,"plan":"pro"}})",
                   user("bob", "b@x", "DE", true, {{"plan", "pro"}})},
        // Null is absent: not an error, and not a custom attribute either.
        ContextRow{"NullsAreAbsent",
                   R"({"context":{"targetingKey":"carol","email":null,"country":null,
                                  "anonymous":null}})",
                   user("carol")},
        ContextRow{"CustomValuesKeepTheirShape",
                   R"({"context":{"targetingKey":"dan","seats":12,"tags":["a","b"],
                                  "org":{"id":7},"beta":false,"note":null}})",
                   user("dan", "", "", false,
                        {{"seats", 12},
                         {"tags", {"a", "b"}},
                         {"org", {{"id", 7}}},
                         {"beta", false},
                         {"note", nullptr}})},
        ContextRow{"OtherMembersOfTheBodyAreIgnored",
                   R"({"flagKeys":["x"],"context":{"targetingKey":"erin"}})", user("erin")}),
    [](const testing::TestParamInfo<ContextRow>& row) { return std::string(row.param.name); });

struct RefusalRow {
    const char* name;
    std::string body;
    const char* code;
    const char* details;  // a part of the reason given
};

// Unlike the printer for ContextRow, this one escapes the body, because some rows hold control
// characters or a byte that is not valid UTF-8.
void PrintTo(const RefusalRow& row, std::ostream* out) {
    *out << row.name << ": " << testing::PrintToString(row.body);
}

class RefusesAContext : public testing::TestWithParam<RefusalRow> {};

TEST_P(RefusesAContext, WithItsErrorCodeAndLeavesTheUserAsItWas) {
    const RefusalRow& row = GetParam();
    User got = user("untouched", "u@x", "FR", true, {{"plan", "team"}});
    auto error = ofrep::readUser(row.body, got);
    // Has to be an ASSERT, since the lines below dereference the error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, row.code);
    // Only a part of the wording is pinned, so the rest of the message may change. A row with
    // empty details would match any message and check nothing.
    EXPECT_NE(error->details.find(row.details), std::string::npos) << error->details;
    // A refusal must not leave a half-read user. In EmailNotAString the targetingKey "a" is valid
    // and only the email is wrong, yet the key must still be "untouched" afterwards.
    expectSameUser(got, user("untouched", "u@x", "FR", true, {{"plan", "team"}}));
}

// PARSE_ERROR stands for a body that cannot be read as JSON within the depth limit,
// INVALID_CONTEXT for one that was read but has the wrong shape. NestedTooDeep is well-formed JSON
// whose top level is an array, but its 600 levels exceed 512, so the depth is reported and not the
// missing object.
INSTANTIATE_TEST_SUITE_P(
    OfrepEvaluation, RefusesAContext,
    testing::Values(
        RefusalRow{"EmptyBody", "", "PARSE_ERROR", "empty"},
        RefusalRow{"BlankBody", " \r\n\t", "PARSE_ERROR", "empty"},
        RefusalRow{"NotJson", R"({"context":)", "PARSE_ERROR", "not valid JSON"},
        RefusalRow{"NotUtf8", "{\"context\":{\"targetingKey\":\"\xff\"}}", "PARSE_ERROR",
                   "not valid JSON"},
        RefusalRow{"NestedTooDeep", std::string(600, '[') + std::string(600, ']'), "PARSE_ERROR",
                   "nested deeper than 512"},
        RefusalRow{"BodyNotAnObject", R"([{"context":{"targetingKey":"a"}}])", "INVALID_CONTEXT",
                   "must be a JSON object"},
        RefusalRow{"NoContext", R"({"targetingKey":"a"})", "INVALID_CONTEXT", "no \"context\""},
        RefusalRow{"ContextNotAnObject", R"({"context":"a"})", "INVALID_CONTEXT", "no \"context\""},
        RefusalRow{"NoTargetingKey", R"({"context":{"email":"a@x"}})", "INVALID_CONTEXT",
                   "no \"targetingKey\""},
        RefusalRow{"NullTargetingKey", R"({"context":{"targetingKey":null}})", "INVALID_CONTEXT",
                   "\"targetingKey\" must be a string"},
        RefusalRow{"NumericTargetingKey", R"({"context":{"targetingKey":7}})", "INVALID_CONTEXT",
                   "\"targetingKey\" must be a string"},
        RefusalRow{"EmailNotAString", R"({"context":{"targetingKey":"a","email":1}})",
                   "INVALID_CONTEXT", "\"email\" must be a string"},
        RefusalRow{"CountryNotAString", R"({"context":{"targetingKey":"a","country":["DE"]}})",
                   "INVALID_CONTEXT", "\"country\" must be a string"},
        RefusalRow{"AnonymousNotABoolean", R"({"context":{"targetingKey":"a","anonymous":"yes"}})",
                   "INVALID_CONTEXT", "\"anonymous\" must be true or false"}),
    [](const testing::TestParamInfo<RefusalRow>& row) { return std::string(row.param.name); });

TEST(OfrepEvaluation, TheClientsRequestReadsBackAsTheSameUser) {
    // The first user has nothing but a key, so its empty email and country and its false anonymous
    // must come back as those same defaults, however the request expresses them.
    const User users[] = {
        user("alice"),
        user("bob", "b@x", "DE", true, {{"plan", "pro"}, {"seats", 3}}),
        // Text beyond ASCII and nested custom values come through as they were.
        user("caf\xc3\xa9", "", "", false, {{"org", {{"id", 7}, {"tags", {"x"}}}}}),
    };
    for (const User& sent : users) {
        User got;
        // This checks that writer and reader agree, not what the request looks like: a member
        // renamed on both sides alike would still pass here. The rows of ReadsAContext are what
        // hold the names in place.
        auto error = ofrep::readUser(ofrep::evaluationRequest(sent), got);
        ASSERT_FALSE(error) << sent.key << ": " << error->details;
        expectSameUser(got, sent);
    }
}

// ---- the answers --------------------------------------------------------------------------------

const json kFlags = json::parse(R"({
    "plain":    {"value": 1},
    "targeted": {"value": "off", "targets": {"alice": "on"}},
    "ruled":    {"value": 0, "rules": [{"attribute": "plan", "in": ["pro"], "value": 2}]},
    "novalue":  {"targets": {"alice": 1}}
})");

TEST(OfrepEvaluation, ReasonsUseOfrepNamesAndAMissReadsAsUnknown) {
    // STREQ compares the characters. EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(ofrep::reasonCode(Reason::Static), "STATIC");
    EXPECT_STREQ(ofrep::reasonCode(Reason::TargetingMatch), "TARGETING_MATCH");
    // OFREP has no DEFAULT; STATIC would claim the flag has no targets or rules.
    EXPECT_STREQ(ofrep::reasonCode(Reason::Default), "UNKNOWN");
    EXPECT_STREQ(ofrep::reasonCode(Reason::Split), "SPLIT");
    EXPECT_STREQ(ofrep::reasonCode(Reason::Disabled), "DISABLED");
}

struct OneFlagRow {
    const char* name;
    const char* key;
    User user;
    int status;
    // Compared as a whole JSON value, so an extra member fails the test just as a missing one
    // does. Member order does not matter.
    json body;
};

void PrintTo(const OneFlagRow& row, std::ostream* out) {
    *out << row.name << ": " << row.key << " for " << row.user.key;
}

class EvaluatesOneFlag : public testing::TestWithParam<OneFlagRow> {};

TEST_P(EvaluatesOneFlag, AsItsAnswerOrNotFound) {
    const OneFlagRow& row = GetParam();
    ofrep::Evaluated got = ofrep::evaluateOne(kFlags, row.key, row.user);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.body, row.body) << got.body.dump();
}

// The two "ruled" rows differ only in the user. With plan "pro" the rule's list matches and gives
// 2; without a plan no rule applies, so the flag's own value 0 is given with the reason UNKNOWN.
INSTANTIATE_TEST_SUITE_P(
    OfrepEvaluation, EvaluatesOneFlag,
    testing::Values(OneFlagRow{"Static",
                               "plain",
                               user("bob"),
                               200,
                               {{"key", "plain"}, {"value", 1}, {"reason", "STATIC"}}},
                    OneFlagRow{
                        "Target",
                        "targeted",
                        user("alice"),
                        200,
                        {{"key", "targeted"}, {"value", "on"}, {"reason", "TARGETING_MATCH"}}},
                    OneFlagRow{"Rule",
                               "ruled",
                               user("bob", "", "", false, {{"plan", "pro"}}),
                               200,
                               {{"key", "ruled"}, {"value", 2}, {"reason", "TARGETING_MATCH"}}},
                    OneFlagRow{"EveryRuleMissed",
                               "ruled",
                               user("bob"),
                               200,
                               {{"key", "ruled"}, {"value", 0}, {"reason", "UNKNOWN"}}},
                    OneFlagRow{"NoSuchFlag",
                               "missing",
                               user("bob"),
                               404,
                               {{"key", "missing"},
                                {"errorCode", "FLAG_NOT_FOUND"},
                                {"errorDetails", "flag 'missing' was not found"}}},
                    // A definition without a value has nothing to give even a targeted user.
                    OneFlagRow{"DefinitionWithoutValue",
                               "novalue",
                               user("alice"),
                               404,
                               {{"key", "novalue"},
                                {"errorCode", "FLAG_NOT_FOUND"},
                                {"errorDetails", "flag 'novalue' was not found"}}}),
    [](const testing::TestParamInfo<OneFlagRow>& row) { return std::string(row.param.name); });

TEST(OfrepEvaluation, TheBulkAnswerListsEveryFlagWithAValueInKeyOrderAndNamesTheStream) {
    const std::string stream = "/ofrep/v1/events?since=4";
    // kFlags lists "targeted" before "ruled", but the answer has them sorted by key, and array
    // order counts in the comparison. "novalue" is left out although alice is one of its targets,
    // and "ruled" gives her 0 because she has no plan.
    json got = ofrep::evaluateAll(kFlags, user("alice"), stream);
    EXPECT_EQ(got, json::parse(R"({
        "flags": [
            {"key": "plain",    "value": 1,     "reason": "STATIC"},
            {"key": "ruled",    "value": 0,     "reason": "UNKNOWN"},
            {"key": "targeted", "value": "on",  "reason": "TARGETING_MATCH"}
        ],
        "eventStreams": [{"type": "sse", "endpoint": {"requestUri": "/ofrep/v1/events?since=4"}}]
    })"))
        << got.dump();

    // Data that holds no flags still answers, with an empty list and the stream.
    for (const json& none : {json::object(), json::array(), json(nullptr)}) {
        json empty = ofrep::evaluateAll(none, user("alice"), stream);
        // Indexing a non-const json with a missing key yields null, which is not equal to an empty
        // array, so the "flags" member must really be present.
        EXPECT_EQ(empty["flags"], json::array()) << none.dump();
        EXPECT_EQ(empty["eventStreams"], got["eventStreams"]);
    }
}

// Variants, rollouts, disabled flags and metadata as the answers carry them: the variant that gave
// the value, the reason SPLIT for a rollout, no value at all for a disabled flag (the client then
// uses its default), and the flag's metadata. The client reads the same values the evaluator gives.
TEST(OfrepEvaluation, AnswersCarryTheVariantTheMetadataAndNoValueForADisabledFlag) {
    // The names sort as layout, off, themed, and the checks below rely on that for the positions
    // 0, 1 and 2. A flag whose name sorts between them would shift those positions.
    const json flags = json::parse(R"({
        "layout": {"variants": {"compact": "c", "wide": "w"}, "rollout": {"compact": 50, "wide": 50},
                   "metadata": {"owner": "editor-team"}},
        "off": {"value": true, "disabled": true},
        "themed": {"variants": {"dark": 1, "light": 2}, "defaultVariant": "light",
                   "variantTargets": {"dark": ["alice"]}}
    })");
    const flagdata::FlagSet compiled = flagdata::compile(flags);
    for (const char* key : {"alice", "bob"}) {
        const User someone = user(key);
        // The expected variant comes from the same bucket function, so the test fixes where the
        // split lies and not which bucket a key falls into. With shares of 50 and 50, bucket 49
        // gives "compact" and bucket 50 gives "wide". Each variant's value is the first letter of
        // its name, which is why substr(0, 1) works below.
        const std::string variant = flagdata::bucket("layout", key) < 50 ? "compact" : "wide";
        const json got = ofrep::evaluateAll(compiled, someone, "/events");
        EXPECT_EQ(got["flags"][0], json({{"key", "layout"},
                                         {"value", variant.substr(0, 1)},
                                         {"variant", variant},
                                         {"reason", "SPLIT"},
                                         {"metadata", {{"owner", "editor-team"}}}}))
            << key;
        EXPECT_EQ(got["flags"][1], json({{"key", "off"}, {"reason", "DISABLED"}})) << key;
        // Wrapping "alice" in a std::string makes this a comparison of text and not of pointers.
        EXPECT_EQ(got["flags"][2]["variant"], key == std::string("alice") ? "dark" : "light");
        // The raw JSON and the compiled set must give the same answer, as callers may pass either.
        EXPECT_EQ(got, ofrep::evaluateAll(flags, someone, "/events")) << key;
        EXPECT_EQ(ofrep::evaluateOne(compiled, "off", someone).body, got["flags"][1]);

        std::string error;
        auto answer = ofrep::readBulkAnswer(got.dump(), "http://127.0.0.1:8787", error);
        ASSERT_TRUE(answer) << error;
        EXPECT_EQ(answer->values, flagdata::evaluate(compiled, someone)) << key;
        // The comparison above would also hold if both sides listed the disabled flag, so its
        // absence is checked on its own.
        EXPECT_EQ(answer->values.count("off"), 0u) << key;
    }
}

TEST(OfrepEvaluation, TheClientReadsTheBulkAnswerAsTheServiceWroteIt) {
    const User bob = user("bob", "", "", false, {{"plan", "pro"}});
    std::string body = ofrep::evaluateAll(kFlags, bob, "/ofrep/v1/events?since=9").dump();
    std::string error;
    auto answer = ofrep::readBulkAnswer(body, "http://127.0.0.1:8787", error);
    ASSERT_TRUE(answer) << error;
    EXPECT_EQ(answer->values, flagdata::evaluate(kFlags, bob));
    // The service names the stream by path and query only. The client puts the base address it was
    // given in front and keeps the query, here since=9.
    EXPECT_EQ(answer->eventStream, "http://127.0.0.1:8787/ofrep/v1/events?since=9");
}

// ---- how deep a value may be --------------------------------------------------------------------

// A value `levels` deep: arrays within arrays around a number.
json nestedValue(int levels) {
    json value = 1;
    // Zero levels give the bare 1 and two give [[1]]. json::array is spelled out because plain
    // braces around a single json may be taken as a copy of it instead of an array. Moving the
    // value avoids copying the whole nest at each level.
    for (int i = 0; i < levels; ++i)
        value = json::array({std::move(value)});
    return value;
}

// Each place of a definition whose value a client is sent, with the user it is sent to.
struct DeepPlace {
    // Only used in the failure trace, so unlike the row names above it may contain a blank.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // nested value as their argument.
    json (*definition)(const json& value);
};

const DeepPlace kDeepPlaces[] = {
    {"value",
     [](const json& v) {
         return json{{"value", v}};
     }},
    {"target",
     [](const json& v) {
         // The shallow 0 is what the user would get if the target did not match, so a missed
         // target cannot pass for the deep value. The rule entries use 0 in the same way.
         return json{{"value", 0}, {"targets", {{"deep", v}}}};
     }},
    {"variant",
     [](const json& v) {
         return json{{"variants", {{"on", v}}}, {"defaultVariant", "on"}};
     }},
    {"rule",
     [](const json& v) {
         // The rule matches on the user's key, which is "deep" in the test. The additional pair of
         // braces makes "rules" an array holding one rule object.
         return json{
             {"value", 0},
             {"rules", {{{"attribute", "key"}, {"op", "in"}, {"values", {"deep"}}, {"value", v}}}}};
     }},
    {"original rule",
     [](const json& v) {
         // The same rule in the form that kFlags uses, with the list under "in" instead of an "op"
         // and "values".
         return json{{"value", 0},
                     {"rules", {{{"attribute", "key"}, {"in", {"deep"}}, {"value", v}}}}};
     }},
};

// Whatever a data file may hold, the bulk answer that carries it is one the client reads; a value
// one level deeper refuses its flag alone, with the reason, and the rest is served.
TEST(OfrepEvaluation, TheDeepestValueADataFileMayHoldReachesTheClientAndOneDeeperIsRefused) {
    // This key must stay the same as the one in the targets and rules of kDeepPlaces, or those
    // entries would serve their 0.
    const User deep = user("deep");
    for (const DeepPlace& place : kDeepPlaces) {
        SCOPED_TRACE(place.name);
        for (int levels : {flagdata::kMaxValueDepth, flagdata::kMaxValueDepth + 1}) {
            const json value = nestedValue(levels);
            // Written out as text so that the value passes through flagdata::parse as a file's
            // content would. The bulk answer later wraps it in three more levels, the body, the
            // "flags" array and the flag's own object, so 509 levels become 512.
            const std::string file =
                json{{"flags", {{"deep", place.definition(value)}, {"plain", {{"value", 7}}}}}}
                    .dump();
            const flagdata::Data data = flagdata::parse(file);
            // Expected for both depths: a refused flag is reported in data.refused and is not an
            // error of the whole file.
            ASSERT_EQ(data.error, flagdata::DataError::None) << flagdata::describe(data.error);
            std::string error;
            auto answer = ofrep::readBulkAnswer(
                ofrep::evaluateAll(data.compiled, deep, "/ofrep/v1/events").dump(),
                "http://127.0.0.1:8787", error);
            ASSERT_TRUE(answer) << levels << " levels: " << error;
            EXPECT_EQ(answer->values["plain"], 7);
            if (levels == flagdata::kMaxValueDepth) {
                EXPECT_TRUE(data.refused.empty()) << data.refused.at(0).line();
                EXPECT_EQ(answer->values["deep"], value);
            } else {
                ASSERT_EQ(data.refused.size(), 1u);
                EXPECT_EQ(data.refused[0].key, "deep");
                // The text spells out 509 while the loop takes its limit from kMaxValueDepth, so
                // the two must be kept in step.
                EXPECT_NE(data.refused[0].reason.find("is nested deeper than 509 levels"),
                          std::string::npos)
                    << data.refused[0].reason;
                // The flag is dropped as a whole: in the "target" place not even its shallow value
                // 0 is served.
                EXPECT_EQ(answer->values.count("deep"), 0u);
            }
        }
    }
}

TEST(OfrepEvaluation, ARefusedContextsBodyNamesTheKeyOnlyForASingleFlag) {
    const ofrep::ContextError error{"INVALID_CONTEXT", "the context has no \"targetingKey\""};
    EXPECT_EQ(ofrep::contextErrorBody(error, std::nullopt),
              json({{"errorCode", "INVALID_CONTEXT"},
                    {"errorDetails", "the context has no \"targetingKey\""}}));
    // The key is repeated as it was given, blank included. Without one, the body above has no
    // "key" member at all, not a null one.
    EXPECT_EQ(ofrep::contextErrorBody(error, std::string("a b")),
              json({{"key", "a b"},
                    {"errorCode", "INVALID_CONTEXT"},
                    {"errorDetails", "the context has no \"targetingKey\""}}));
}

// ---- the change stream --------------------------------------------------------------------------

TEST(OfrepEvaluation, ChangeEventsAreWhatTheClientsStreamReaderTakesThemFor) {
    const std::string event = ofrep::refetchEvent(7, 1771622898);
    // Compared byte for byte, as the blank line at the end is what makes a stream reader hand the
    // event over.
    EXPECT_EQ(event,
              "id: 7\nevent: message\n"
              "data: {\"lastModified\":1771622898,\"type\":\"refetchEvaluation\"}\n\n");
    EXPECT_EQ(ofrep::heartbeatComment(), ": heartbeat\n\n");

    ofrep::EventStreamReader reader(4096);
    std::vector<ofrep::StreamEvent> events;
    // A heartbeat on either side shows that its blank line neither completes an event of its own
    // nor disturbs the one between.
    ASSERT_TRUE(reader.read(ofrep::heartbeatComment() + event + ofrep::heartbeatComment(), events));
    ASSERT_EQ(events.size(), 1u) << "a heartbeat is no event";
    EXPECT_EQ(events[0].type, "message");
    EXPECT_EQ(events[0].id, "7");
    EXPECT_EQ(reader.lastEventId(), "7");
    auto notification = ofrep::readNotification(events[0].data);
    ASSERT_TRUE(notification);
    EXPECT_TRUE(notification->refetch);
    // The event carries a JSON number, but the client hands it on as text.
    EXPECT_EQ(notification->lastModified, "1771622898");
}

}  // namespace
