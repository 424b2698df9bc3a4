// The stand-in's JSON nodes, where a fault would mislead the attribute-document and flag tests:
// which texts make a valid node, the nesting bound, views of nothing and printing.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QoBaseCore10/JSONNode.h"

namespace {

using Qo::JSONNode;
using Qo::JSONRef;

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct ParseRow {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    std::string text;
    bool valid;
    bool array;
    bool object;
    // Elements of an array or members of an object; 0 for a scalar and for an invalid node.
    std::uint32_t size;
};

// googletest finds this by argument-dependent lookup and shows the row's name rather than the
// object's raw bytes.
void PrintTo(const ParseRow& row, std::ostream* out) {
    *out << row.name;
}

class ParseTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseTest, DecidesValidityAndKind) {
    const ParseRow& row = GetParam();
    const JSONNode node(row.text);
    EXPECT_EQ(node.isValid(), row.valid);
    EXPECT_EQ(node.isArray(), row.array);
    EXPECT_EQ(node.isObject(), row.object);
    EXPECT_EQ(node.size(), row.size);
    // An invalid node prints like the valid document null, so the printed text can't tell the two
    // apart.
    if (!row.valid) {
        EXPECT_EQ(node.stringify(false), "null");
        EXPECT_EQ(node.stringify(true), "null");
    }
}

const ParseRow kParseRows[] = {
    {"EmptyArray", "[]", true, true, false, 0},
    {"Array", R"([1, "a", {"b": null}])", true, true, false, 3},
    {"Object", R"({"a": 1, "b": [2]})", true, false, true, 2},
    {"Scalar", "42", true, false, false, 0},
    {"Null", "null", true, false, false, 0},
    {"SurroundedByBlanks", " \n[ ]\t", true, true, false, 0},
    {"Empty", "", false, false, false, 0},
    {"OnlyBlanks", "   ", false, false, false, 0},
    {"Unclosed", "[1, 2", false, false, false, 0},
    {"TrailingText", "[] x", false, false, false, 0},
    {"TwoDocuments", "[] []", false, false, false, 0},
    {"TrailingComma", "[1,]", false, false, false, 0},
    {"SingleQuotes", "['a']", false, false, false, 0},
    {"Comment", "[] // note", false, false, false, 0},
    {"EmbeddedNulAfterDocument", std::string("[]\0", 3), false, false, false, 0},
    {"EmbeddedNulInString", std::string("[\"a\0b\"]", 7), false, false, false, 0},
    {"InvalidUtf8InString", "[\"\xC3\x28\"]", false, false, false, 0},
    {"OverlongUtf8InString", "[\"\xC0\xAF\"]", false, false, false, 0},
    {"LoneContinuationByte", "[\"\x80\"]", false, false, false, 0},
    {"RawByteOutsideString", "[\xFF]", false, false, false, 0},
    {"ValidUtf8InString", "[\"gr\xC3\xBC\xC3\x9F\"]", true, true, false, 1},
    {"EscapedNul", R"(["a\u0000b"])", true, true, false, 1},
    {"AtTheDepthBound", nested(512), true, true, false, 1},
    {"OneBeyondTheDepthBound", nested(513), false, false, false, 0},
    {"ObjectsBeyondTheDepthBound", std::string(513, '{') + std::string(513, '}'), false, false,
     false, 0},
    {"AMillionDeep", nested(1000000), false, false, false, 0},
    {"AMillionDeepUnclosed", std::string(1000000, '['), false, false, false, 0},
    // Brackets inside strings are text, not nesting, escaped quotes included.
    {"BracketsInAString", "[\"" + std::string(100000, '[') + "\"]", true, true, false, 1},
    {"BracketsAfterAnEscapedQuote", "[\"\\\"" + std::string(100000, '[') + "\"]", true, true, false,
     1},
};

INSTANTIATE_TEST_SUITE_P(Texts, ParseTest, ::testing::ValuesIn(kParseRows),
                         [](const auto& row) { return std::string(row.param.name); });

// A copy, a printout and the destruction of a document at the bound must all work: they are the
// operations that would recurse on a deeper one.
TEST(JSONNodeTest, ADocumentAtTheBoundCopiesPrintsAndDies) {
    const std::string text = nested(512, "7");
    JSONNode node(text);
    ASSERT_TRUE(node.isValid());
    const JSONNode copy(node);
    EXPECT_EQ(copy.stringify(false), text);
    // Taking the element strips the outermost pair of brackets and leaves 511. The u suffix
    // matters, as a plain 0 could also be taken for a null key pointer.
    const JSONNode element(node[0u]);
    EXPECT_EQ(element.stringify(false), nested(511, "7"));
    // Assigning an empty node drops the deep document while the copy still lives, which shows that
    // the copy does not lean on it.
    node = JSONNode();
    EXPECT_FALSE(node.isValid());
    EXPECT_TRUE(copy.isValid());
}

// A ref to nothing must behave the same whichever way it was reached, or the document walk takes
// a wrong branch.
TEST(JSONRefTest, RefsToNothingGiveDefaultsAndInvalidNodes) {
    const JSONNode object(R"({"text": "x", "flag": true, "list": [1]})");
    const JSONNode array(R"(["x", true])");
    const JSONNode scalar("\"x\"");
    const JSONNode invalid("{");
    struct Row {
        const char* name;
        JSONRef ref;
    };
    // The array has two elements, so 2 is the first index past its end, and the key "0" is text,
    // not an index.
    const Row rows[] = {
        {"missing key", object["absent"]},
        {"missing key by text", object[std::string("absent")]},
        {"null key", object[static_cast<const char*>(nullptr)]},
        {"key differing in case", object["Text"]},
        {"index into an object", object[0u]},
        {"index past the end", array[2u]},
        {"huge index", array[0xFFFFFFFFu]},
        {"key into an array", array["0"]},
        {"key into a scalar", scalar["x"]},
        {"index into a scalar", scalar[0u]},
        {"key into an invalid node", invalid["text"]},
        {"index into an invalid node", invalid[0u]},
        {"index into a default node", JSONNode()[0u]},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.ref.asHString("default"), "default");
        // Starts as true so that a get which wrote false while reporting failure would be noticed.
        bool value = true;
        EXPECT_FALSE(row.ref.get(value));
        EXPECT_TRUE(value) << "get changed the value without reading a boolean";
        const JSONNode copy(row.ref);
        EXPECT_FALSE(copy.isValid());
        EXPECT_EQ(copy.stringify(false), "null");
    }
}

TEST(JSONRefTest, ReadsOnlyValuesOfTheirOwnKind) {
    const JSONNode node(
        R"({"text": "gr\u00fc\u00df", "empty": "", "yes": true, "no": false, "number": 1,)"
        R"( "null": null, "list": ["a"], "object": {"a": "b"}, "textTrue": "true"})");
    struct Row {
        const char* key;
        std::string text;  // with the default "dflt"
        bool isBoolean;
        bool boolean;
    };
    // An empty string that is present comes back as "", not as the default. Nothing is converted:
    // the number 1 and the text "true" are not booleans, and true is not text.
    const Row rows[] = {
        {"text", "gr\xC3\xBC\xC3\x9F", false, false},
        {"empty", "", false, false},
        {"yes", "dflt", true, true},
        {"no", "dflt", true, false},
        {"number", "dflt", false, false},
        {"null", "dflt", false, false},
        {"list", "dflt", false, false},
        {"object", "dflt", false, false},
        {"textTrue", "true", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(node[row.key].asHString("dflt"), row.text);
        // Starts opposite to the expected boolean, so a successful get has to write. For "yes" it
        // goes from false to true; for "number" it starts as true and has to stay so.
        bool value = !row.boolean;
        EXPECT_EQ(node[row.key].get(value), row.isBoolean);
        EXPECT_EQ(value, row.isBoolean ? row.boolean : !row.boolean);
    }
}

TEST(JSONNodeTest, ExistsOnlyForAnObjectHoldingTheKey) {
    const JSONNode object(R"({"USER_EMAIL": null, "": 1})");
    EXPECT_TRUE(object.exists("USER_EMAIL"));  // a null member still exists
    EXPECT_TRUE(object.exists(""));
    EXPECT_FALSE(object.exists("user_email"));
    EXPECT_FALSE(object.exists(nullptr));
    EXPECT_FALSE(JSONNode(R"(["USER_EMAIL"])").exists("USER_EMAIL"));
    EXPECT_FALSE(JSONNode(R"("USER_EMAIL")").exists("USER_EMAIL"));
    // The missing brace makes the whole text invalid, so the key read before it does not count.
    EXPECT_FALSE(JSONNode(R"({"USER_EMAIL": 1)").exists("USER_EMAIL"));
}

// The compact form is what the SDK's reader gets: it must read back as the same value.
TEST(JSONNodeTest, StringifyRoundTrips) {
    // The two large numbers are the greatest unsigned and the least signed 64-bit value; a detour
    // through double would round the first up to 18446744073709551616.
    const char* const texts[] = {
        R"({"b": [1, 2.5, -3e-7, true, false, null], "a": {"x": "q\"uo\\te"}})",
        R"(["gr\u00fc\u00df", "\ud83d\ude00", "tab\tnl\n", "\u0000"])",
        R"({})",
        R"([])",
        R"(18446744073709551615)",
        R"(-9223372036854775808)",
        R"("plain")",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The braces are needed: with parentheses this would declare a function taking a
        // std::string called text.
        const JSONNode node{std::string(text)};
        ASSERT_TRUE(node.isValid());
        const std::string compact = node.stringify(false);
        const std::string pretty = node.stringify(true);
        EXPECT_EQ(compact.find('\n'), std::string::npos);
        const auto expected = nlohmann::json::parse(text);
        // Comparing parsed values leaves blanks and member order out of it.
        EXPECT_EQ(nlohmann::json::parse(compact), expected);
        EXPECT_EQ(nlohmann::json::parse(pretty), expected);
        EXPECT_EQ(JSONNode(compact).stringify(false), compact);
    }
    EXPECT_EQ(JSONNode(R"({"a": [1, {"b": null}]})").stringify(false), R"({"a":[1,{"b":null}]})");
    EXPECT_NE(JSONNode(R"({"a": [1]})").stringify(true).find('\n'), std::string::npos);
}

// An element copied out of its document stays valid when the document goes; the wrapper copies
// each element of the attribute array this way.
TEST(JSONNodeTest, CopiesAreIndependentOfTheirSource) {
    auto document = std::make_unique<JSONNode>(R"([{"custom": {"tier": "gold"}}])");
    JSONNode element((*document)[0u]);
    JSONNode custom(element["custom"]);
    // Both the document and the element in between have to go before custom is read, or the test
    // could pass on a node that still looks into its source.
    document.reset();
    element = JSONNode();
    EXPECT_EQ(custom.stringify(false), R"({"tier":"gold"})");

    JSONNode moved(std::move(custom));
    EXPECT_TRUE(moved.isValid());
    JSONNode assigned;
    assigned = moved;
    EXPECT_EQ(assigned.stringify(false), moved.stringify(false));
    const JSONNode& same = assigned;
    assigned = same;  // self-assignment keeps the value
    EXPECT_EQ(assigned.stringify(false), R"({"tier":"gold"})");
}

}  // namespace
