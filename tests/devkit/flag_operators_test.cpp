// The rule operators, one table each, through the evaluator: a flag whose single rule gives
// "yes" when it matches and falls to "no" when it does not.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flagdata/Evaluator.h"

namespace {

using flagdata::json;
using flagdata::Reason;
using flagdata::User;

// The parameters are taken by value so that they can be moved in. Every user has the same key and
// keeps the default for anonymous, which InOnAnonymous relies on being false.
User userWith(json custom, std::string email = "", std::string country = "") {
    User user;
    user.key = "u";
    user.email = std::move(email);
    user.country = std::move(country);
    user.custom = std::move(custom);
    return user;
}

// Whether the rule {attribute, op, values} matches the user; both evaluators, on the compiled
// set and on the JSON definitions, must say the same.
bool ruleMatches(const std::string& attribute, const std::string& op, const json& values,
                 const User& user) {
    // The nested braces matter to the JSON library: a list of pairs that start with a string
    // becomes an object, and the extra braces around the rule make rules an array with one object
    // in it.
    const json flags = {
        {"f",
         {{"value", "no"},
          {"rules",
           {{{"attribute", attribute}, {"op", op}, {"values", values}, {"value", "yes"}}}}}}};
    // compile() reports what it refuses here, so an unusable rule in a table shows up as a failure
    // instead of passing for one that does not match. The message reads refused.front() only on
    // failure, when there is an element; GoogleTest does not evaluate it otherwise.
    std::vector<flagdata::Refusal> refused;
    const flagdata::FlagSet set = flagdata::compile(flags, &refused);
    EXPECT_TRUE(refused.empty()) << refused.front().line();
    const auto compiled = flagdata::evaluate(set, "f", user);
    const auto fromJson = flagdata::evaluate(flags, "f", user);
    EXPECT_TRUE(compiled && fromJson);
    // A function that returns a value cannot use ASSERT_TRUE, which leaves by a plain return, so
    // this check keeps empty results from being read. The failure is already recorded by then.
    if (!compiled || !fromJson)
        return false;
    EXPECT_EQ(compiled->value, fromJson->value);
    // Without a match the reason is Default and not Static, because the flag does have rules.
    EXPECT_EQ(compiled->reason,
              compiled->value == "yes" ? Reason::TargetingMatch : Reason::Default);
    return compiled->value == "yes";
}

struct OpRow {
    const char* name;
    const char* attribute;
    const char* op;
    // A list: the rule matches when the operator holds for at least one element.
    json values;
    User user;
    bool matches;
};

// The tables register as Text/Operator, Numbers/Operator and Versions/Operator. That leaves the
// plain name Operator free for the TESTs at the end, which do not use this fixture.
class Operator : public testing::TestWithParam<OpRow> {};

TEST_P(Operator, MatchesExactlyWhenItShould) {
    const OpRow& row = GetParam();
    EXPECT_EQ(ruleMatches(row.attribute, row.op, row.values, row.user), row.matches);
}

const json kPlan = {{"plan", "team-pro-2"}};
// An integer, not text. The Text table uses it to show that 41 is neither equal to "41" nor a text
// beginning with "4", while the Numbers table compares it directly.
const json kBuild41 = {{"build", 41}};

// Text operators apply to strings and nothing else: false does not contain "f", and an object with
// the key a does not contain "a". An affix longer than the text is a plain miss; "le" is the tail
// of "example", so swapping text and suffix would turn that row into a match. An empty prefix
// matches, since every text starts with it. The anonymous attribute is compared as a JSON boolean,
// so false is a value like any other.
INSTANTIATE_TEST_SUITE_P(
    Text, Operator,
    testing::Values(
        OpRow{"InAnyListedValue", "country", "in", {"FR", "DE"}, userWith({}, "", "DE"), true},
        OpRow{"InComparesJsonExactly", "build", "in", {"41"}, userWith(kBuild41), false},
        OpRow{"InOnCustomNumber", "build", "in", {40, 41}, userWith(kBuild41), true},
        OpRow{"InOnAnonymous", "anonymous", "in", {false}, userWith({}), true},
        OpRow{"StartsWith",
              "email",
              "starts_with",
              {"bob", "ann@"},
              userWith({}, "ann@corp.example"),
              true},
        OpRow{"StartsWithIsCaseSensitive",
              "email",
              "starts_with",
              {"ann"},
              userWith({}, "Ann@corp.example"),
              false},
        OpRow{"StartsWithPrefixLongerThanText",
              "email",
              "starts_with",
              {"ab"},
              userWith({}, "a"),
              false},
        OpRow{"StartsWithEmptyPrefix", "plan", "starts_with", {""}, userWith(kPlan), true},
        OpRow{"EndsWith",
              "email",
              "ends_with",
              {"@corp.example"},
              userWith({}, "x@corp.example"),
              true},
        OpRow{"EndsWithOnlyAtTheEnd",
              "email",
              "ends_with",
              {"@corp.example"},
              userWith({}, "x@corp.example.org"),
              false},
        OpRow{"EndsWithSuffixLongerThanText",
              "email",
              "ends_with",
              {"example"},
              userWith({}, "le"),
              false},
        OpRow{"Contains", "plan", "contains", {"pro"}, userWith(kPlan), true},
        OpRow{"ContainsIsCaseSensitive", "plan", "contains", {"PRO"}, userWith(kPlan), false},
        OpRow{"TextOperatorOnNumber", "build", "starts_with", {"4"}, userWith(kBuild41), false},
        OpRow{"TextOperatorOnBoolean", "anonymous", "contains", {"f"}, userWith({}), false},
        OpRow{"TextOperatorOnObject",
              "plan",
              "contains",
              {"a"},
              userWith({{"plan", {{"a", 1}}}}),
              false}),
    [](const auto& row) { return std::string(row.param.name); });

// In the rows ending in IsNoNumber the bound is one that a lenient reading would meet: " 41" and
// "41abc" read as 41 are below 42, "0x10" read as 16 is above 1, "1e400" read as infinity is above
// 1 and true read as 1 is above 0. So false there means that the value was not taken as a number.
// UnsignedAgainstNegative depends on the signs: cast to unsigned, -1 becomes 18446744073709551615,
// and the two sides would be equal.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Operator,
    testing::Values(
        OpRow{"LtBelow", "build", "lt", {42}, userWith(kBuild41), true},
        OpRow{"LtEqual", "build", "lt", {41}, userWith(kBuild41), false},
        OpRow{"LteEqual", "build", "lte", {41}, userWith(kBuild41), true},
        OpRow{"GtEqual", "build", "gt", {41}, userWith(kBuild41), false},
        OpRow{"GtAbove", "build", "gt", {40}, userWith(kBuild41), true},
        OpRow{"GteEqual", "build", "gte", {41}, userWith(kBuild41), true},
        OpRow{"GteBelow", "build", "gte", {42}, userWith(kBuild41), false},
        OpRow{"AnyValueMatches", "build", "lt", {1, 50}, userWith(kBuild41), true},
        OpRow{"FractionAgainstInteger", "ratio", "gt", {2}, userWith({{"ratio", 2.5}}), true},
        OpRow{"IntegerEqualsFloat", "build", "gte", {41.0}, userWith(kBuild41), true},
        // 2^53 + 1 and 2^53 are one double: integers must compare as integers.
        OpRow{"LargeIntegersExactly",
              "id",
              "gt",
              {9007199254740992LL},
              userWith({{"id", 9007199254740993LL}}),
              true},
        OpRow{"UnsignedAgainstNegative",
              "id",
              "gt",
              {-1},
              userWith({{"id", 18446744073709551615ULL}}),
              true},
        OpRow{"NegativeAgainstUnsigned",
              "id",
              "lt",
              {18446744073709551615ULL},
              userWith({{"id", -5}}),
              true},
        OpRow{"NumberAsString", "build", "lt", {42}, userWith({{"build", "41"}}), true},
        OpRow{"FractionAsString", "build", "gt", {41}, userWith({{"build", "41.5"}}), true},
        OpRow{"ExponentAsString", "build", "lt", {42}, userWith({{"build", "4.1e1"}}), true},
        OpRow{"NegativeAsString", "build", "lt", {0}, userWith({{"build", "-3"}}), true},
        OpRow{"BigIntegerAsString",
              "id",
              "gt",
              {9007199254740992LL},
              userWith({{"id", "9007199254740993"}}),
              true},
        OpRow{
            "StringWithSpaceIsNoNumber", "build", "lt", {42}, userWith({{"build", " 41"}}), false},
        OpRow{
            "StringWithTailIsNoNumber", "build", "lt", {42}, userWith({{"build", "41abc"}}), false},
        OpRow{"EmptyStringIsNoNumber", "build", "lt", {42}, userWith({{"build", ""}}), false},
        OpRow{"HexIsNoNumber", "build", "gt", {1}, userWith({{"build", "0x10"}}), false},
        OpRow{"PlusSignIsNoNumber", "build", "gt", {1}, userWith({{"build", "+5"}}), false},
        OpRow{"LeadingZeroIsNoNumber", "build", "gt", {1}, userWith({{"build", "05"}}), false},
        OpRow{"InfinityIsNoNumber", "build", "gt", {1}, userWith({{"build", "inf"}}), false},
        OpRow{"OutOfRangeIsNoNumber", "build", "gt", {1}, userWith({{"build", "1e400"}}), false},
        OpRow{"BooleanIsNoNumber", "flag", "gt", {0}, userWith({{"flag", true}}), false},
        OpRow{"BuiltInTextAsNumber", "country", "gte", {3}, userWith({}, "", "7"), true}),
    [](const auto& row) { return std::string(row.param.name); });

// NumbersCompareAsNumbers fails under a text comparison, where "10" sorts before "9".
// 18446744073709551615 is the largest unsigned 64-bit value and still a valid component; one more
// makes the string no version, which does not match. Most other malformed versions are held
// against semver_lt 2.0.0, which a forgiving reader would let them meet, for example "1.2" read as
// 1.2.0 or "v1.2.3" as 1.2.3.
INSTANTIATE_TEST_SUITE_P(
    Versions, Operator,
    testing::Values(
        OpRow{
            "EqualVersionsAreEqual", "v", "semver_eq", {"2.1.0"}, userWith({{"v", "2.1.0"}}), true},
        OpRow{"EqualVersionIsGte", "v", "semver_gte", {"2.1.0"}, userWith({{"v", "2.1.0"}}), true},
        OpRow{
            "EqualVersionIsNotGt", "v", "semver_gt", {"2.1.0"}, userWith({{"v", "2.1.0"}}), false},
        OpRow{"EqualVersionIsLte", "v", "semver_lte", {"2.1.0"}, userWith({{"v", "2.1.0"}}), true},
        OpRow{"NumbersCompareAsNumbers",
              "v",
              "semver_gt",
              {"1.9.0"},
              userWith({{"v", "1.10.0"}}),
              true},
        OpRow{"PreReleaseBeforeRelease",
              "v",
              "semver_lt",
              {"1.0.0"},
              userWith({{"v", "1.0.0-alpha"}}),
              true},
        OpRow{"ReleaseAfterPreRelease",
              "v",
              "semver_gte",
              {"1.0.0-rc.1"},
              userWith({{"v", "1.0.0"}}),
              true},
        OpRow{"BuildMetadataIgnored",
              "v",
              "semver_eq",
              {"1.0.0+build.7"},
              userWith({{"v", "1.0.0+other"}}),
              true},
        OpRow{"BuildMetadataDoesNotRaise",
              "v",
              "semver_gt",
              {"1.0.0"},
              userWith({{"v", "1.0.0+build.9"}}),
              false},
        OpRow{"LargestComponent",
              "v",
              "semver_gt",
              {"1.0.0"},
              userWith({{"v", "18446744073709551615.0.0"}}),
              true},
        OpRow{"ComponentTooLargeIsNoVersion",
              "v",
              "semver_gt",
              {"1.0.0"},
              userWith({{"v", "18446744073709551616.0.0"}}),
              false},
        OpRow{"TwoPartsAreNoVersion", "v", "semver_lt", {"2.0.0"}, userWith({{"v", "1.2"}}), false},
        OpRow{
            "PrefixVIsNoVersion", "v", "semver_lt", {"2.0.0"}, userWith({{"v", "v1.2.3"}}), false},
        OpRow{"LeadingZeroIsNoVersion",
              "v",
              "semver_lt",
              {"2.0.0"},
              userWith({{"v", "01.2.3"}}),
              false},
        OpRow{"LeadingZeroInPreReleaseIsNoVersion",
              "v",
              "semver_lt",
              {"2.0.0"},
              userWith({{"v", "1.0.0-01"}}),
              false},
        OpRow{"EmptyPreReleaseIsNoVersion",
              "v",
              "semver_lt",
              {"2.0.0"},
              userWith({{"v", "1.0.0-"}}),
              false},
        OpRow{"NumberIsNoVersion", "v", "semver_lt", {"2.0.0"}, userWith({{"v", 1}}), false},
        OpRow{
            "BuiltInTextAsVersion", "email", "semver_gte", {"1.0.0"}, userWith({}, "1.2.3"), true}),
    [](const auto& row) { return std::string(row.param.name); });

// Every operator passes over a user who lacks the attribute, or has it set to null.
TEST(Operator, MissingAttributeNeverMatches) {
    // The values are picked to be easy to meet, so a missing attribute that was read as empty
    // text, zero or version 0.0.0 would match many of them. The list for in even holds null
    // itself, and a custom attribute set to null must still not match it. A new operator belongs
    // in this list as well.
    const std::vector<std::pair<const char*, json>> ops = {{"in", {nullptr, "x"}},
                                                           {"starts_with", {""}},
                                                           {"ends_with", {""}},
                                                           {"contains", {""}},
                                                           {"lt", {1e300}},
                                                           {"lte", {1e300}},
                                                           {"gt", {-1e300}},
                                                           {"gte", {-1e300}},
                                                           {"semver_eq", {"1.0.0"}},
                                                           {"semver_lt", {"99.0.0"}},
                                                           {"semver_lte", {"99.0.0"}},
                                                           {"semver_gt", {"0.0.0"}},
                                                           {"semver_gte", {"0.0.0"}}};
    for (const auto& [op, values] : ops) {
        SCOPED_TRACE(op);
        EXPECT_FALSE(ruleMatches("absent", op, values, userWith({{"other", "x"}})));
        EXPECT_FALSE(ruleMatches("absent", op, values, userWith({{"absent", nullptr}})));
        // Here custom is null as a whole, not an object without the key, so the lookup has to cope
        // with a value that has no members.
        EXPECT_FALSE(ruleMatches("absent", op, values, userWith(nullptr)));
    }
}

// The precedence chain of semantic versions, pre-releases included: each is below every later
// one, above every earlier one and equal only to itself.
TEST(Operator, VersionsFollowSemverPrecedence) {
    // Neighbours cover the rules one at a time: a numeric identifier is below a textual one (0.3.7
    // below alpha), a longer list is above its own prefix (alpha.1 above alpha), and numeric
    // identifiers compare as numbers (beta.2 below beta.11). In x-y-z.-1 the hyphens belong to the
    // identifiers, and -1 is text, not a negative number. A version added here must go in its
    // place, since the position is the expected result.
    const std::vector<std::string> chain = {
        "0.9.9",      "1.0.0-0.3.7",    "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
        "1.0.1",      "1.1.0-x-y-z.-1", "1.1.0",         "2.0.0"};
    // All 14 by 14 pairs run, so each operator is tried both ways round and on equal versions. For
    // i = 7 and j = 6, beta.11 against beta.2, gt and gte must match while lt, lte and eq must
    // not.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            SCOPED_TRACE(chain[i] + " against " + chain[j]);
            const User user = userWith({{"version", chain[i]}});
            const json value = {chain[j]};
            EXPECT_EQ(ruleMatches("version", "semver_lt", value, user), i < j);
            EXPECT_EQ(ruleMatches("version", "semver_lte", value, user), i <= j);
            EXPECT_EQ(ruleMatches("version", "semver_gt", value, user), i > j);
            EXPECT_EQ(ruleMatches("version", "semver_gte", value, user), i >= j);
            EXPECT_EQ(ruleMatches("version", "semver_eq", value, user), i == j);
        }
    }
}

}  // namespace
