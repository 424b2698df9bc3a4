// The flag data format and its evaluation, as plain functions of data and a user.

#include <ostream>

#include <gtest/gtest.h>

#include "flagdata/Evaluator.h"

namespace {

using flagdata::Change;
using flagdata::DataError;
using flagdata::json;
using flagdata::Reason;
using flagdata::User;

// One definition per path through the evaluator. In broken the first rule is no object, the second
// has a number for its attribute and the third a string where a list belongs; the value 9 in the
// last two would show up if either were taken. The last rule of ruled has no value, novalue has a
// target but no value, and scalar is no object.
const json kFlags = json::parse(R"({
    "plain":    {"value": 1},
    "targeted": {"value": "off", "targets": {"alice": "on"},
                 "rules": [{"attribute": "country", "in": ["DE"], "value": "rule"}]},
    "ruled":    {"value": 0, "rules": [
                    {"attribute": "email", "in": ["a@x"], "value": 1},
                    {"attribute": "plan", "in": ["pro", "team"], "value": 2},
                    {"attribute": "anonymous", "in": [true], "value": 3},
                    {"attribute": "country", "in": ["FR"]}]},
    "broken":   {"value": 5, "rules": ["not a rule", {"attribute": 7, "in": [1], "value": 9},
                                      {"attribute": "country", "in": "DE", "value": 9}]},
    "novalue":  {"targets": {"alice": 1}},
    "scalar":   7
})");

struct EvalRow {
    const char* name;
    User user;
    const char* key;
    std::optional<json> value;  // nothing: no such flag
    // Compared only when a value is expected. The rows that expect no flag still have to fill it
    // in, and their Static is not looked at.
    Reason reason;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of EvalRow. Without it a failure would print the row as raw bytes.
void PrintTo(const EvalRow& row, std::ostream* out) {
    *out << row.name;
}

class EvaluateOne : public testing::TestWithParam<EvalRow> {};

TEST_P(EvaluateOne, ChoosesTargetThenFirstMatchingRuleThenValue) {
    const EvalRow& row = GetParam();
    auto got = flagdata::evaluate(kFlags, row.key, row.user);
    // This has to stop the test on a mismatch: further down *row.value is read whenever got holds
    // a flag, and reading an empty optional is undefined.
    ASSERT_EQ(got.has_value(), row.value.has_value());
    if (!got)
        return;
    EXPECT_EQ(got->value, *row.value);
    EXPECT_EQ(got->reason, row.reason);
    // The bulk evaluation agrees with the single one.
    EXPECT_EQ(flagdata::evaluate(kFlags, row.user).at(row.key), *row.value);
}

// Fills User by position, so the order here must follow the order of its members. The defaults
// leave a user with a key, empty texts, not anonymous and with null for the custom attributes.
User user(std::string key, std::string email = "", std::string country = "", bool anonymous = false,
          json custom = nullptr) {
    return {std::move(key), std::move(email), std::move(country), anonymous, std::move(custom)};
}

// The reason follows the shape of the definition as well as the outcome: plain has neither targets
// nor rules and gives Static, while broken gives Default although none of its rules is usable. In
// FirstMatchingRuleWins the user meets both the email rule (1) and the plan rule (2), so 1 proves
// the order. The user from FR meets a rule without a value and falls through to 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, EvaluateOne,
    testing::Values(EvalRow{"StaticValue", user("bob"), "plain", json(1), Reason::Static},
                    EvalRow{"TargetBeatsRule", user("alice", "", "DE"), "targeted", json("on"),
                            Reason::TargetingMatch},
                    EvalRow{"RuleWhenNoTarget", user("bob", "", "DE"), "targeted", json("rule"),
                            Reason::TargetingMatch},
                    EvalRow{"DefaultWhenNothingMatches", user("bob", "", "US"), "targeted",
                            json("off"), Reason::Default},
                    EvalRow{"FirstMatchingRuleWins", user("k", "a@x", "", false, {{"plan", "pro"}}),
                            "ruled", json(1), Reason::TargetingMatch},
                    EvalRow{"CustomAttribute", user("k", "", "", false, {{"plan", "team"}}),
                            "ruled", json(2), Reason::TargetingMatch},
                    EvalRow{"CustomValueMustMatchExactly",
                            user("k", "", "", false, {{"plan", "Pro"}}), "ruled", json(0),
                            Reason::Default},
                    EvalRow{"AnonymousAttribute", user("k", "", "", true), "ruled", json(3),
                            Reason::TargetingMatch},
                    EvalRow{"RuleWithoutValueIsSkipped", user("k", "", "FR"), "ruled", json(0),
                            Reason::Default},
                    EvalRow{"MalformedRulesAreSkipped", user("k", "", "DE"), "broken", json(5),
                            Reason::Default},
                    EvalRow{"DefinitionWithoutValueIsNoFlag", user("alice"), "novalue",
                            std::nullopt, Reason::Static},
                    EvalRow{"DefinitionNotAnObjectIsNoFlag", user("alice"), "scalar", std::nullopt,
                            Reason::Static},
                    EvalRow{"UnknownKey", user("alice"), "absent", std::nullopt, Reason::Static}),
    [](const auto& row) { return std::string(row.param.name); });

// Four of the six definitions are flags: plain, targeted, ruled and broken. Alice is a target of
// novalue, yet a definition without a value of its own stays out even for her.
TEST(EvaluateAll, LeavesOutWhatIsNoFlag) {
    auto values = flagdata::evaluate(kFlags, user("alice"));
    EXPECT_EQ(values.size(), 4u);
    EXPECT_FALSE(values.count("novalue"));
    EXPECT_FALSE(values.count("scalar"));
    EXPECT_TRUE(flagdata::evaluate(json::array(), user("alice")).empty());
}

struct ParseRow {
    const char* name;
    std::string text;
    DataError error;
    std::size_t flags;
};

void PrintTo(const ParseRow& row, std::ostream* out) {
    *out << row.name;
}

class Parse : public testing::TestWithParam<ParseRow> {};

TEST_P(Parse, ReadsFlagsOrSaysWhatIsWrong) {
    const ParseRow& row = GetParam();
    flagdata::Data data = flagdata::parse(row.text);
    EXPECT_EQ(data.error, row.error);
    EXPECT_EQ(data.flags.size(), row.flags);
    EXPECT_EQ(std::string(flagdata::describe(data.error)).empty(), row.error == DataError::None);
}

// TooDeep is a bare array, which would be NoFlags if it were shallow, so the depth is reported
// first. DeepestAllowed sits in three objects (the document, flags and a), so 509 brackets make
// 509 + 3 = 512 levels; the number is written out and does not follow kMaxDataDepth. In the last
// row the escaped quote keeps the string open, so the bracket after it is text too.
INSTANTIATE_TEST_SUITE_P(
    Rows, Parse,
    testing::Values(ParseRow{"Good", R"({"flags":{"a":{"value":1},"b":{"value":2}}})",
                             DataError::None, 2},
                    ParseRow{"EmptyFlags", R"({"flags":{}})", DataError::None, 0},
                    ParseRow{"Empty", "", DataError::NotJson, 0},
                    ParseRow{"NotJson", "{flags:", DataError::NotJson, 0},
                    ParseRow{"Array", "[]", DataError::NoFlags, 0},
                    ParseRow{"FlagsNotObject", R"({"flags":[]})", DataError::NoFlags, 0},
                    ParseRow{"NoFlags", R"({"other":{}})", DataError::NoFlags, 0},
                    ParseRow{"TooDeep",
                             std::string(flagdata::kMaxDataDepth + 1, '[') +
                                 std::string(flagdata::kMaxDataDepth + 1, ']'),
                             DataError::TooDeep, 0},
                    ParseRow{"DeepestAllowed",
                             R"({"flags":{"a":{"value":)" + std::string(509, '[') +
                                 std::string(509, ']') + "}}}",
                             DataError::None, 1},
                    ParseRow{"BracketsInStringsDoNotCount",
                             R"({"flags":{"a":{"value":")" + std::string(1000, '[') + R"(\"["}}})",
                             DataError::None, 1}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Changes, NamesChangedAndNewThenDeletedFlags) {
    // Each key is one case: same must stay out, edited and typed have new values, gone is missing
    // afterwards and added is new. An added flag is reported as Changed, like an edited one.
    flagdata::Values before{{"same", 1}, {"edited", 1}, {"gone", 1}, {"typed", 1}};
    flagdata::Values after{{"same", 1}, {"edited", 2}, {"added", 1}, {"typed", 1.5}};
    flagdata::Changes got;
    flagdata::changes(before, after, got);
    flagdata::Changes want{{"added", Change::Changed},
                           {"edited", Change::Changed},
                           {"typed", Change::Changed},
                           {"gone", Change::Deleted}};
    EXPECT_EQ(got, want);

    flagdata::Changes none;
    flagdata::changes(after, after, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
