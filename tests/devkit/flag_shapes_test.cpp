// Variants, variant targets, rollouts, disabled flags, metadata, and the refusal of definitions
// the evaluator cannot use, while the rest of the data is served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flagdata/Evaluator.h"
#include "flagdata/File.h"
#include "support/Files.h"

namespace {

using flagdata::json;
using flagdata::Reason;
using flagdata::User;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

User user(std::string key, std::string country = "", json custom = nullptr) {
    User u;
    u.key = std::move(key);
    u.country = std::move(country);
    u.custom = std::move(custom);
    return u;
}

const json kFlags = json::parse(R"({
    "banner": {"variants": {"blue": "#00f", "red": "#f00"}, "defaultVariant": "blue",
               "variantTargets": {"red": ["alice"]},
               "targets": {"bob": "#0f0"},
               "rules": [{"attribute": "country", "op": "in", "values": ["DE"], "variant": "red"},
                         {"attribute": "country", "in": ["FR"], "value": "#fff"}],
               "metadata": {"team": "growth", "ticket": 42, "experiment": true}},
    "fixed":   {"variants": {"only": 1}, "defaultVariant": "only"},
    "half":    {"variants": {"on": true, "off": false}, "defaultVariant": "off",
                "rules": [{"attribute": "plan", "op": "in", "values": ["beta"],
                           "rollout": {"on": 50, "off": 50}}]},
    "dark":    {"disabled": true, "value": 1, "targets": {"alice": 2},
                "metadata": {"owner": "ui"}},
    "bare":    {"disabled": true},
    "on":      {"disabled": false, "value": 2}
})");

struct Row {
    const char* name;
    User user;
    const char* key;
    json value;
    Reason reason;
    const char* variant;
};

class Shapes : public testing::TestWithParam<Row> {};

TEST_P(Shapes, EvaluateToTheirVariantValueAndReason) {
    const Row& row = GetParam();
    const flagdata::FlagSet set = flagdata::compile(kFlags);
    auto got = flagdata::evaluate(set, row.key, row.user);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, row.value);
    EXPECT_EQ(got->reason, row.reason);
    EXPECT_EQ(got->variant, row.variant);
    // From the JSON definitions and in bulk, the same.
    auto fromJson = flagdata::evaluate(kFlags, row.key, row.user);
    ASSERT_TRUE(fromJson);
    EXPECT_EQ(fromJson->value, got->value);
    EXPECT_EQ(fromJson->reason, got->reason);
    EXPECT_EQ(fromJson->variant, got->variant);
    const flagdata::Evaluations all = flagdata::evaluateAll(set, row.user);
    ASSERT_TRUE(all.count(row.key));
    EXPECT_EQ(all.at(row.key).value, got->value);
    EXPECT_EQ(all.at(row.key).reason, got->reason);
    EXPECT_EQ(all.at(row.key).variant, got->variant);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Shapes,
    testing::Values(
        Row{"VariantTarget", user("alice", "FR"), "banner", "#f00", Reason::TargetingMatch, "red"},
        Row{"PlainTargetBesideVariants", user("bob", "DE"), "banner", "#0f0",
            Reason::TargetingMatch, ""},
        Row{"RuleNamesVariant", user("carol", "DE"), "banner", "#f00", Reason::TargetingMatch,
            "red"},
        Row{"OldRuleBesideVariants", user("carol", "FR"), "banner", "#fff", Reason::TargetingMatch,
            ""},
        Row{"DefaultVariant", user("carol", "US"), "banner", "#00f", Reason::Default, "blue"},
        Row{"StaticVariant", user("carol"), "fixed", 1, Reason::Static, "only"},
        Row{"RuleRolloutMissesFallsToDefault", user("carol", "", {{"plan", "free"}}), "half", false,
            Reason::Default, "off"},
        Row{"DisabledHasNoValueEvenForTarget", user("alice"), "dark", nullptr, Reason::Disabled,
            ""},
        Row{"DisabledWithoutValue", user("alice"), "bare", nullptr, Reason::Disabled, ""},
        Row{"DisabledFalseIsServed", user("alice"), "on", 2, Reason::Static, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Shapes, RuleRolloutSplitsTheUsersItMatches) {
    const flagdata::FlagSet set = flagdata::compile(kFlags);
    std::map<std::string, int> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string key = "user-" + std::to_string(i);
        auto got = flagdata::evaluate(set, "half", user(key, "", {{"plan", "beta"}}));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->reason, Reason::Split);
        // Variants sit in the order of their names: "off" takes buckets 0..49.
        const char* want = flagdata::bucket("half", key) < 50 ? "off" : "on";
        EXPECT_EQ(got->variant, want) << key;
        EXPECT_EQ(got->value, got->variant == "on");
        ++seen[got->variant];
    }
    EXPECT_GT(seen["on"], 0);
    EXPECT_GT(seen["off"], 0);
}

TEST(Shapes, DisabledFlagsAreLeftOutOfTheValuesButKeptInTheEvaluations) {
    const flagdata::FlagSet set = flagdata::compile(kFlags);
    const flagdata::Values values = flagdata::evaluate(set, user("alice"));
    EXPECT_FALSE(values.count("dark"));
    EXPECT_FALSE(values.count("bare"));
    EXPECT_EQ(values.at("on"), 2);
    EXPECT_EQ(values.size(), 4u);
    EXPECT_EQ(flagdata::evaluate(kFlags, user("alice")), values);
    const flagdata::Evaluations all = flagdata::evaluateAll(set, user("alice"));
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all.at("dark").reason, Reason::Disabled);
}

TEST(Shapes, MetadataIsCarriedByEveryEvaluationOfItsFlag) {
    const flagdata::FlagSet set = flagdata::compile(kFlags);
    const json banner = {{"team", "growth"}, {"ticket", 42}, {"experiment", true}};
    for (const User& u : {user("alice"), user("bob"), user("carol", "US")})
        EXPECT_EQ(flagdata::evaluate(set, "banner", u)->metadata, banner) << u.key;
    EXPECT_EQ(flagdata::evaluate(set, "dark", user("x"))->metadata, json({{"owner", "ui"}}));
    EXPECT_TRUE(flagdata::evaluate(set, "on", user("x"))->metadata.is_null());
    EXPECT_EQ(flagdata::evaluateAll(set, user("x")).at("banner").metadata, banner);
}

TEST(Shapes, ReasonsHaveTheirNames) {
    EXPECT_STREQ(flagdata::reasonName(Reason::Split), "SPLIT");
    EXPECT_STREQ(flagdata::reasonName(Reason::Disabled), "DISABLED");
}

// Fixed buckets, worked out by hand from the documented hash: a change of the hash, of how the
// two keys are joined or of how the bucket is taken from it moves users, and fails here.
TEST(Rollout, BucketsAreStable) {
    struct Case {
        const char* flag;
        const char* user;
        int bucket;
        const char* variant;  // of {"off": 75, "on": 25}: "off" holds buckets 0..74
    };
    const Case cases[] = {{"new-checkout", "alice", 31, "off"},
                          {"new-checkout", "bob", 41, "off"},
                          {"new-checkout", "carol", 92, "on"},
                          {"new-checkout", "", 14, "off"},
                          {"dark-mode", "alice", 59, "off"},
                          {"dark-mode", "user-42", 22, "off"},
                          {"dark-mode", "Zo\xc3\xab", 27, "off"},
                          {"beta", "user-1", 63, "off"},
                          {"beta", "user-2", 54, "off"},
                          {"beta", "user-3", 28, "off"},
                          {"", "", 72, "off"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " / " + c.user);
        EXPECT_EQ(flagdata::bucket(c.flag, c.user), c.bucket);
        const json flags = {
            {c.flag,
             {{"variants", {{"on", 1}, {"off", 0}}}, {"rollout", {{"on", 25}, {"off", 75}}}}}};
        auto got = flagdata::evaluate(flagdata::compile(flags), c.flag, user(c.user));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->variant, c.variant);
        EXPECT_EQ(got->reason, Reason::Split);
    }
}

// Over 10,000 users the shares come within 1.5 points of the weights, for each of two flags, and
// the two flags bucket the users independently.
TEST(Rollout, SharesHoldOverManyUsers) {
    const json flags = json::parse(R"({
        "one": {"variants": {"a": "A", "b": "B", "c": "C", "none": ""},
                "rollout": {"a": 10, "b": 30, "c": 60, "none": 0}},
        "two": {"variants": {"a": "A", "b": "B", "c": "C", "none": ""},
                "rollout": {"a": 10, "b": 30, "c": 60, "none": 0}}})");
    const flagdata::FlagSet set = flagdata::compile(flags);
    const int users = 10000;
    std::map<std::string, std::map<std::string, int>> counts;
    int aInBoth = 0;
    for (int i = 0; i < users; ++i) {
        const flagdata::Values values = flagdata::evaluate(set, user("user-" + std::to_string(i)));
        ++counts["one"][values.at("one")];
        ++counts["two"][values.at("two")];
        aInBoth += values.at("one") == "A" && values.at("two") == "A" ? 1 : 0;
    }
    const std::map<std::string, double> shares = {{"A", 10}, {"B", 30}, {"C", 60}};
    for (const char* flag : {"one", "two"}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(counts[flag][""], 0);  // a weight of 0 gets nobody
        for (const auto& [value, share] : shares)
            EXPECT_NEAR(100.0 * counts[flag][value] / users, share, 1.5) << value;
    }
    // Independent flags put about 10% of 10% of the users in "a" of both.
    EXPECT_NEAR(100.0 * aInBoth / users, 1.0, 0.5);
}

struct RefusalRow {
    const char* name;
    const char* definition;
    const char* reason;
};

class Refusal : public testing::TestWithParam<RefusalRow> {};

// Each flag the evaluator cannot use is left out with its one reason; the others stay served.
TEST_P(Refusal, NamesTheFlagAndServesTheRest) {
    const RefusalRow& row = GetParam();
    const std::string text =
        std::string(R"({"flags": {"good": {"value": 1}, "zz": {"value": 2},)") + R"("bad": )" +
        row.definition + "}}";
    const flagdata::Data data = flagdata::parse(text);
    ASSERT_EQ(data.error, flagdata::DataError::None);
    ASSERT_EQ(data.refused.size(), 1u);
    EXPECT_EQ(data.refused[0].key, "bad");
    EXPECT_EQ(data.refused[0].reason, row.reason);
    EXPECT_EQ(data.refused[0].line(), std::string("flag \"bad\": ") + row.reason);
    EXPECT_FALSE(data.flags.contains("bad"));
    EXPECT_EQ(data.flags.size(), 2u);
    EXPECT_FALSE(data.compiled.contains("bad"));
    EXPECT_EQ(data.compiled.size(), 2u);
    EXPECT_EQ(flagdata::evaluate(data.compiled, "good", user("u"))->value, 1);
    EXPECT_EQ(flagdata::evaluate(data.compiled, user("u")),
              (flagdata::Values{{"good", 1}, {"zz", 2}}));
    // The JSON evaluator refuses it too, rather than guessing.
    EXPECT_FALSE(flagdata::evaluate(json::parse(text)["flags"], "bad", user("u")));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Refusal,
    testing::Values(
        RefusalRow{"WeightsShort",
                   R"({"variants": {"on": 1, "off": 0}, "rollout": {"on": 40, "off": 50}})",
                   "rollout weights add up to 90, not 100"},
        RefusalRow{"WeightsOver",
                   R"({"variants": {"on": 1, "off": 0}, "rollout": {"on": 60, "off": 50}})",
                   "rollout weights add up to 110, not 100"},
        RefusalRow{"WeightFraction",
                   R"({"variants": {"on": 1, "off": 0}, "rollout": {"on": 12.5, "off": 87.5}})",
                   "rollout weight of \"off\" is not a whole number from 0 to 100"},
        RefusalRow{"WeightNegative",
                   R"({"variants": {"on": 1, "off": 0}, "rollout": {"on": 110, "off": -10}})",
                   "rollout weight of \"off\" is not a whole number from 0 to 100"},
        RefusalRow{"WeightText", R"({"variants": {"on": 1}, "rollout": {"on": "100"}})",
                   "rollout weight of \"on\" is not a whole number from 0 to 100"},
        RefusalRow{"RolloutUnknownVariant",
                   R"({"variants": {"on": 1}, "rollout": {"on": 50, "of": 50}})",
                   "rollout names variant \"of\", which does not exist"},
        RefusalRow{"RolloutEmpty", R"({"variants": {"on": 1}, "rollout": {}})",
                   "rollout is not an object of variant weights"},
        RefusalRow{"RuleRolloutWeights",
                   R"({"variants": {"on": 1}, "defaultVariant": "on",
                      "rules": [{"attribute": "plan", "op": "in", "values": ["x"], "rollout": {"on": 99}}]})",
                   "rule 1: rollout weights add up to 99, not 100"},
        RefusalRow{"UnknownOperator",
                   R"({"value": 1, "rules": [{"attribute": "a", "in": [1], "value": 2},
                      {"attribute": "a", "op": "regex", "values": ["x"], "value": 2}]})",
                   "rule 2: unknown operator \"regex\""},
        RefusalRow{
            "OperatorNotText",
            R"({"value": 1, "rules": [{"attribute": "a", "op": 3, "values": [1], "value": 2}]})",
            "rule 1: unknown operator 3"},
        RefusalRow{
            "NotAVersion",
            R"({"value": 1, "rules": [{"attribute": "v", "op": "semver_gte", "values": ["2.1"], "value": 2}]})",
            "rule 1: \"2.1\" is not a semantic version"},
        RefusalRow{
            "VersionNotText",
            R"({"value": 1, "rules": [{"attribute": "v", "op": "semver_lt", "values": [2], "value": 2}]})",
            "rule 1: 2 is not a semantic version"},
        RefusalRow{
            "NumberGivenAsText",
            R"({"value": 1, "rules": [{"attribute": "n", "op": "lt", "values": ["5"], "value": 2}]})",
            "rule 1: operator \"lt\" needs numbers, not \"5\""},
        RefusalRow{
            "TextGivenAsNumber",
            R"({"value": 1, "rules": [{"attribute": "e", "op": "ends_with", "values": [5], "value": 2}]})",
            "rule 1: operator \"ends_with\" needs strings, not 5"},
        RefusalRow{
            "ValuesNotAList",
            R"({"value": 1, "rules": [{"attribute": "a", "op": "in", "values": "x", "value": 2}]})",
            "rule 1: \"values\" is not a list"},
        RefusalRow{"ValuesWithoutOp",
                   R"({"value": 1, "rules": [{"attribute": "a", "values": ["x"], "value": 2}]})",
                   "rule 1: has \"values\" but no \"op\""},
        RefusalRow{
            "OpAndIn",
            R"({"value": 1, "rules": [{"attribute": "a", "op": "in", "in": ["x"], "values": ["x"], "value": 2}]})",
            "rule 1: has both \"op\" and \"in\""},
        RefusalRow{
            "AttributeNotAName",
            R"({"value": 1, "rules": [{"attribute": 7, "op": "in", "values": ["x"], "value": 2}]})",
            "rule 1: \"attribute\" is not an attribute name"},
        RefusalRow{"RuleWithoutOutcome",
                   R"({"value": 1, "rules": [{"attribute": "a", "op": "in", "values": ["x"]}]})",
                   "rule 1: has no \"value\", \"variant\" or \"rollout\""},
        RefusalRow{
            "RuleWithTwoOutcomes",
            R"({"variants": {"on": 1}, "value": 1, "rules": [{"attribute": "a", "in": ["x"], "value": 2, "variant": "on"}]})",
            "rule 1: has more than one of \"value\", \"variant\" and \"rollout\""},
        RefusalRow{
            "RuleUnknownVariant",
            R"({"variants": {"on": 1}, "value": 1, "rules": [{"attribute": "a", "in": ["x"], "variant": "of"}]})",
            "rule 1: variant \"of\" does not exist"},
        RefusalRow{"UnknownDefaultVariant", R"({"variants": {"on": 1}, "defaultVariant": "off"})",
                   "default variant \"off\" does not exist"},
        RefusalRow{"DefaultVariantNotAName", R"({"variants": {"on": 1}, "defaultVariant": true})",
                   "default true is not a variant name"},
        RefusalRow{"VariantWithoutVariants", R"({"defaultVariant": "on"})",
                   "default variant \"on\" does not exist"},
        RefusalRow{"VariantsNotAnObject", R"({"variants": ["on"], "value": 1})",
                   "\"variants\" is not an object of named values"},
        RefusalRow{"ValueAndDefaultVariant",
                   R"({"variants": {"on": 1}, "defaultVariant": "on", "value": 1})",
                   "has more than one of \"value\", \"defaultVariant\" and \"rollout\""},
        RefusalRow{"NoValue", R"({"targets": {"alice": 1}})",
                   "has no \"value\", \"defaultVariant\" or \"rollout\""},
        RefusalRow{"NotAnObject", "7", "the definition is not an object"},
        RefusalRow{"DisabledNotBoolean", R"({"disabled": "yes", "value": 1})",
                   "\"disabled\" is not true or false"},
        RefusalRow{"MetadataNotAnObject", R"({"metadata": [1], "value": 1})",
                   "\"metadata\" is not an object"},
        RefusalRow{"MetadataNested", R"({"metadata": {"owner": {"team": "x"}}, "value": 1})",
                   "metadata \"owner\" is not a string, number or boolean"},
        RefusalRow{
            "VariantTargetsUnknownVariant",
            R"({"variants": {"on": 1}, "defaultVariant": "on", "variantTargets": {"off": ["a"]}})",
            "variantTargets names variant \"off\", which does not exist"},
        RefusalRow{
            "VariantTargetsNotAList",
            R"({"variants": {"on": 1}, "defaultVariant": "on", "variantTargets": {"on": "a"}})",
            "variantTargets of \"on\" is not a list of user keys"},
        RefusalRow{
            "VariantTargetNotAKey",
            R"({"variants": {"on": 1}, "defaultVariant": "on", "variantTargets": {"on": [1]}})",
            "variantTargets of \"on\" holds 1, not a user key"},
        RefusalRow{"UserTargetedTwice", R"({"variants": {"on": 1, "off": 0}, "defaultVariant": "on",
                      "targets": {"alice": 5}, "variantTargets": {"off": ["alice"]}})",
                   "user \"alice\" is targeted twice"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Refusals, AreListedInKeyOrderAndTheirLinesQuoteOddKeys) {
    const flagdata::Data data = flagdata::parse(R"({"flags": {
        "b": {"variants": {"on": 1}, "rollout": {"on": 50}},
        "a\"\n": 7,
        "ok": {"value": true}}})");
    ASSERT_EQ(data.refused.size(), 2u);
    EXPECT_EQ(data.refused[0].line(), "flag \"a\\\"\\n\": the definition is not an object");
    EXPECT_EQ(data.refused[1].line(), "flag \"b\": rollout weights add up to 50, not 100");
    EXPECT_EQ(data.flags, json({{"ok", {{"value", true}}}}));
}

TEST(Refusals, ALoadedFileCarriesOneLineEachNamingTheFile) {
    qotest::TempDir dir;
    const std::string path = dir.write("flags.json", R"({"flags": {
        "beta": {"variants": {"on": true, "off": false}, "rollout": {"on": 40, "off": 50}},
        "gamma": {"value": 1, "rules": [{"attribute": "v", "op": "semver_gt", "values": ["x"], "value": 2}]},
        "served": {"value": "yes"}}})");
    const flagdata::File file = flagdata::load(path);
    EXPECT_EQ(file.error, "");
    EXPECT_EQ(file.refused,
              (std::vector<std::string>{
                  path + ": flag \"beta\": rollout weights add up to 90, not 100",
                  path + ": flag \"gamma\": rule 1: \"x\" is not a semantic version"}));
    EXPECT_EQ(file.flags, json({{"served", {{"value", "yes"}}}}));
    EXPECT_EQ(flagdata::evaluate(file.compiled, user("u")), (flagdata::Values{{"served", "yes"}}));
}

// A rule in the original shape that cannot be used is passed over as it always was; only the
// newer keys are held to the checks.
TEST(Refusals, OriginalRulesStayLenient) {
    const flagdata::Data data = flagdata::parse(R"({"flags": {"f": {"value": 5, "targets": [1],
        "rules": ["x", {"attribute": 7, "in": [1], "value": 9}, {"attribute": "c", "in": "DE", "value": 9},
                  {"attribute": "c", "in": ["DE"]}]},
        "g": {"value": 1, "rules": {"attribute": "key"}}}})");
    EXPECT_TRUE(data.refused.empty());
    auto f = flagdata::evaluate(data.compiled, "f", user("u", "", {{"c", "DE"}}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value, 5);
    EXPECT_EQ(f->reason, Reason::Default);
    EXPECT_EQ(flagdata::evaluate(data.compiled, "g", user("u"))->reason, Reason::Static);
}

// Where a file stops being JSON, as the editor that fixes it counts: lines and columns from 1, a
// character of several UTF-8 bytes one column, the end of input one past the last character.
// Text that is not JSON, and what the parser says of it.
struct NotJsonRow {
    const char* name;
    std::string text;
    std::string said;
};

TEST(Refusals, TextThatIsNotJsonIsPlacedByLineAndColumn) {
    // `said`: how what follows "is not valid JSON " starts.
    const NotJsonRow rows[] = {
        {"a bad first character", "x", "at line 1, column 1: "},
        {"cut off", "{\"flags\": [", "at line 1, column 12: "},
        {"on a later line", "{\n  \"flags\": {\n    \"a\": {\"value\": tru}\n  }\n}",
         "at line 3, column 23: "},
        {"after characters of two and three bytes", "{\"flags\": {\"\u00e4\u20ac\": x}}",
         "at line 1, column 18: "},
        {"a line end of CR LF", "{\r\n\"flags\": ]", "at line 2, column 10: "},
    };
    for (const NotJsonRow& row : rows) {
        SCOPED_TRACE(row.name);
        const flagdata::Data data = flagdata::parse(row.text);
        EXPECT_EQ(data.error, flagdata::DataError::NotJson);
        EXPECT_THAT(data.errorAt, StartsWith(row.said));
        // The parser's own words follow, without its own prefix.
        EXPECT_THAT(data.errorAt, Not(HasSubstr("json.exception")));
        EXPECT_THAT(data.errorAt, HasSubstr("syntax error"));
    }
}

// The parser quotes the bytes it last read, and the text goes into log lines and into the
// console's JSON: bytes that are not well-formed UTF-8, and control characters, are escaped there.
TEST(Refusals, WhereTheFileStopsBeingJsonItsBytesAreShownPrintable) {
    // `text` follows {"flags": {"a": {"value": and `said` is how the parser's quote of it reads.
    const NotJsonRow rows[] = {
        {"a byte that starts no character", "\"ab\xff\"", "last read: '\"ab\\xFF'"},
        {"a character after others of two bytes", "\"\xc3\xa4\xff\"",
         "last read: '\"\xc3\xa4\\xFF'"},
        {"DEL and a C1 control before it", "\"\x7f\xc2\x85\xff\"",
         "last read: '\"\\x7F\\xC2\\x85\\xFF'"},
        {"a character cut off", "\"\xe2\x82\"", "last read: '\"\\xE2\\x82\"'"},
        {"an overlong form", "\"\xc0\x80\"", "last read: '\"\\xC0'"},
        {"a surrogate", "\"\xed\xa0\x80\"", "last read: '\"\\xED\\xA0'"},
        {"bytes outside a string", "\xfe\x01", "last read: '\"value\": \\xFE'"},
        {"a control character, which the parser writes itself", "\"a\x01",
         "last read: '\"a<U+0001>'"},
    };
    for (const NotJsonRow& row : rows) {
        SCOPED_TRACE(row.name);
        const flagdata::Data data = flagdata::parse("{\"flags\": {\"a\": {\"value\": " + row.text);
        EXPECT_EQ(data.error, flagdata::DataError::NotJson);
        EXPECT_THAT(data.errorAt, HasSubstr(row.said));
        EXPECT_NO_THROW((void)json(data.errorAt).dump());
        for (char c : data.errorAt)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << data.errorAt;
    }
}

}  // namespace
