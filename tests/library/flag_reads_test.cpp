// Typed flag reads, isFlagEnabled and flag listeners, seen through the stand-in SDK's journal,
// its ownership count and the host's captures.

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QoBaseCore10/JSONNode.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/Standin.h>
#include <ldclientapi/ldapi.h>

#include "support/Host.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- a boolean answer the stand-in cannot give --------------------------------------------------

// The stand-in answers booleans with 0 or 1 only, while the C interface allows any non-zero value
// for true. This executable's own LDBoolVariation comes first in symbol lookup: it runs the real
// call (so the journal still shows it) and, when armed, swaps the answer for a raw one.
namespace {
std::atomic<bool> g_rawBoolArmed{false};
// Read only while armed. It keeps its last value between tests, since TearDown resets the arming
// flag alone.
std::atomic<int> g_rawBool{0};
}  // namespace

extern "C" __attribute__((visibility("default"))) LDBoolean LDBoolVariation(LDClient* client,
                                                                            const char* key,
                                                                            LDBoolean fallback) {
    using Real = LDBoolean (*)(LDClient*, const char*, LDBoolean);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "LDBoolVariation"));
    // Runs even when armed, so the journal entry does not depend on arming; only the value handed
    // back does.
    const LDBoolean answer = real(client, key, fallback);
    return g_rawBoolArmed.load() ? g_rawBool.load() : answer;
}

namespace {

using qotest::call;
using qotest::quoted;

// A started client with every capture cleared, so that each assertion sees the call under test
// alone. The SDK's outstanding count and faults are taken as they stand after start-up.
class FlagReadsTest : public qotest::HostTest {
protected:
    // The order matters: the client's printed name and the two baselines are taken once the
    // wrapper has started, and the captures are cleared last, so that nothing from start-up is
    // left in them when a test begins.
    void SetUp() override {
        qotest::HostTest::SetUp();
        wrapper_ = qotest::startedWrapper(u"staging");
        // Has to come before clearJournal, which drops the start-up call whose result is wanted
        // here.
        client_ = qotest::resultOf("LDClientInit");
        // A started client still holds SDK objects, so the tests compare with this count and not
        // with zero.
        baseline_ = ldstandin::outstandingAllocations();
        faultsBefore_ = ldstandin::faults().size();
        ldstandin::clearJournal();
        Qo::standin::clearLog();
        Qo::standin::clearBugAlerts();
    }

    // Disarms first, so that a raw answer cannot carry over into the next test. The wrapper is
    // still alive here: it is a member, destroyed with the fixture after TearDown has returned.
    void TearDown() override {
        g_rawBoolArmed = false;
        qotest::HostTest::TearDown();
    }

    // Whatever the SDK handed out during the calls went back to it, and nothing was misused.
    void expectSdkBalanced() const {
        // Equality catches both directions: a higher count is something left unreleased, a lower
        // one is something held since start-up that was released too early.
        EXPECT_EQ(ldstandin::outstandingAllocations(), baseline_);
        // Taken as a list and not just a count, so that a failure prints the texts of the faults.
        const std::vector<std::string> faults = ldstandin::faults();
        EXPECT_EQ(faults.size(), faultsBefore_) << ::testing::PrintToString(faults);
    }

    // The JSON read's journal: the default parsed, the variation with that fallback, the answer
    // serialized, then text, answer and fallback released in that order.
    void expectJSONReadJournal(const std::string& key, const std::string& defaultJSON) const {
        // Handle names are not known in advance. They are read from the results of the first two
        // calls and then required as arguments of the later ones, which ties each release to the
        // very object the SDK handed out.
        const std::vector<ldstandin::Call> calls = ldstandin::journal();
        // Guards the indexing below. A failed ASSERT leaves only this helper; the calling test
        // goes on.
        ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
        const std::string fallback = calls[0].result;
        const std::string answer = calls[1].result;
        EXPECT_EQ(calls[0], call("LDJSONDeserialize", {quoted(defaultJSON)}));
        EXPECT_EQ(calls[1], call("LDJSONVariation", {client_, quoted(key), fallback}));
        EXPECT_EQ(calls[2], call("LDJSONSerialize", {answer}));
        // The text's number is not known beforehand, so only its kind is matched. The prefix also
        // tells it from the two JSON values released after it.
        EXPECT_EQ(calls[3].name, "LDFree");
        EXPECT_THAT(calls[3].args, ElementsAre(StartsWith("text#")));
        // The answer is released on its own, besides the fallback, even for an unknown key where
        // it carries the fallback's content.
        EXPECT_EQ(calls[4], call("LDFree", {answer}));
        EXPECT_EQ(calls[5], call("LDFree", {fallback}));
    }

    Qo::LDCSDKWrapper& wrapper() { return *wrapper_; }

    std::unique_ptr<Qo::LDCSDKWrapper> wrapper_;
    // The client as the journal prints it, expected as the first argument of each read and
    // registration.
    std::string client_;
    std::size_t baseline_ = 0;
    std::size_t faultsBefore_ = 0;
};

// ---- no client ----------------------------------------------------------------------------------

// Each operation, called with an output that already holds a value; `run` makes the call and
// says whether the output still holds what it held.
struct NoClientCase {
    // Ends up in the test's name, so it may hold only letters, digits and underscores, and must
    // differ from row to row.
    const char* name;
    // Returns the wrapper's own result. Each row must set `untouched` itself, as the test passes
    // it in as false.
    std::function<bool(Qo::LDCSDKWrapper&, bool& untouched)> run;
};

void noListener(const char*, int) {}

const NoClientCase kNoClientCases[] = {
    {"Bool",
     [](Qo::LDCSDKWrapper& w, bool& untouched) {
         // Starts at true with a default of false, so a written default shows. A written SDK
         // answer would not, the flag being true in the test; the empty journal rules that out.
         bool value = true;
         const bool result = w.getBoolVariation("flag", value, false);
         untouched = value == true;
         return result;
     }},
    {"Int",
     [](Qo::LDCSDKWrapper& w, bool& untouched) {
         // Differs from the default of 0, so falling back to the default would be noticed.
         int value = 7;
         const bool result = w.getIntVariation("flag", value, 0);
         untouched = value == 7;
         return result;
     }},
    {"Double",
     [](Qo::LDCSDKWrapper& w, bool& untouched) {
         double value = 7.5;
         const bool result = w.getDoubleVariation("flag", value, 0.0);
         untouched = value == 7.5;
         return result;
     }},
    {"String",
     [](Qo::LDCSDKWrapper& w, bool& untouched) {
         std::string value = "x";
         const bool result = w.getStringVariation("flag", value, "default");
         untouched = value == "x";
         return result;
     }},
    {"JSON",
     [](Qo::LDCSDKWrapper& w, bool& untouched) {
         Qo::JSONNode value(std::string(R"({"kept":true})"));
         const bool result = w.getJSONVariation("flag", value, "{}");
         // Validity is checked first, so an invalid node is not turned into text. The compact text
         // then shows that the content is still the same.
         untouched = value.isValid() && value.stringify(false) == R"({"kept":true})";
         return result;
     }},
    {"IsFlagEnabledWithDefaultTrue",
     [](Qo::LDCSDKWrapper& w, bool& untouched) {
         // There is no output to watch, so the shared check is satisfied up front. What counts in
         // this row is the result: false although the default is true.
         untouched = true;
         return w.isFlagEnabled("flag", true);
     }},
    {"RegisterFlagListener",
     [](Qo::LDCSDKWrapper& w, bool& untouched) {
         untouched = true;
         return w.registerFlagListener("flag", &noListener);
     }},
};

using qotest::NoClientState;

// Parameters print by name in test listings and failures.
void PrintTo(const NoClientCase& operation, std::ostream* out) {
    *out << operation.name;
}

// Each way of having no client is crossed with each operation, so a new row in either table is
// tested against the whole of the other.
class NoClientTest : public qotest::HostTest,
                     public ::testing::WithParamInterface<std::tuple<NoClientState, NoClientCase>> {
};

TEST_P(NoClientTest, ReturnsFalseWithoutTouchingOutputsOrTheSDK) {
    const auto& [state, operation] = GetParam();
    std::unique_ptr<Qo::LDCSDKWrapper> wrapper = qotest::wrapperWithoutClient(state);
    // The precondition of the whole test: with a client ready, the expectations below would mean
    // something else.
    ASSERT_FALSE(wrapper->isLDClientReady());
    // Gives the SDK an answer of true, so that a boolean read that did get through to it would not
    // pass for a refusal.
    ldstandin::setFlag("flag", true);
    // Counted after the wrapper exists, so whatever its construction left outstanding is not
    // blamed on the operation.
    const std::size_t outstanding = ldstandin::outstandingAllocations();
    ldstandin::clearJournal();
    Qo::standin::clearLog();
    Qo::standin::clearBugAlerts();

    // Starts as false, so a row that forgets to report on its output fails.
    bool untouched = false;
    EXPECT_FALSE(operation.run(*wrapper, untouched));
    EXPECT_TRUE(untouched);
    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
    EXPECT_EQ(ldstandin::outstandingAllocations(), outstanding);
}

std::string noClientName(const ::testing::TestParamInfo<NoClientTest::ParamType>& row) {
    // Joins state and operation with an underscore, for instance a state's name followed by
    // "_Bool", which keeps the names unique across the product.
    return std::string(qotest::nameOf(std::get<0>(row.param))) + "_" + std::get<1>(row.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, NoClientTest,
                         ::testing::Combine(::testing::ValuesIn(qotest::kNoClientStates),
                                            ::testing::ValuesIn(kNoClientCases)),
                         noClientName);

// ---- typed reads with a client ------------------------------------------------------------------

// A bool, int or double read: `read` calls the wrapper with the row's key and default, into an
// output holding something else than both the default and the answer, and gives back the read's
// result and what the output then held.
struct ScalarRead {
    const char* name;
    std::string key;
    nlohmann::json flag;  // the SDK's value for the key; null: it has none
    std::function<std::pair<bool, nlohmann::json>(Qo::LDCSDKWrapper&, const std::string& key)> read;
    nlohmann::json expected;
    // The first argument is an empty placeholder in the table, because the client does not exist
    // yet when these rows are built.
    ldstandin::Call sdkCall;  // the client's printed name is filled in by the test
};

void PrintTo(const ScalarRead& row, std::ostream* out) {
    *out << row.name;
}

// T is deduced from the member and from both values, and they must agree exactly: a double read
// needs 7.0, as a plain 7 would make the deduction fail.
template <typename T>
std::function<std::pair<bool, nlohmann::json>(Qo::LDCSDKWrapper&, const std::string&)> reading(
    bool (Qo::LDCSDKWrapper::*member)(const std::string&, T&, T), T untouched, T defaultValue) {
    // Captures by copy, since the returned function outlives the parameters it uses.
    return [=](Qo::LDCSDKWrapper& wrapper, const std::string& key) {
        T value = untouched;
        const bool result = (wrapper.*member)(key, value, defaultValue);
        // The JSON value keeps the kind of the C++ type, so a bool compares equal to true but not
        // to the number 1.
        return std::make_pair(result, nlohmann::json(value));
    };
}

// A bool has just two values, so its rows start the output at the opposite of what is expected: in
// the first, output and default are both false and only the SDK's true can change it. The lowest
// int is written as -2147483647 - 1 because 2147483648 does not fit an int. The doubles are exact
// in binary, so comparing them with equality is sound.
const ScalarRead kScalarReads[] = {
    {"BoolTrueOverADefaultOfFalse", "on", true,
     reading(&Qo::LDCSDKWrapper::getBoolVariation, false, false), true,
     call("LDBoolVariation", {"", quoted("on"), "false"})},
    {"BoolFalseOverADefaultOfTrue", "off", false,
     reading(&Qo::LDCSDKWrapper::getBoolVariation, true, true), false,
     call("LDBoolVariation", {"", quoted("off"), "true"})},
    {"BoolUnknownKeyGivesTheDefault", "missing", nullptr,
     reading(&Qo::LDCSDKWrapper::getBoolVariation, false, true), true,
     call("LDBoolVariation", {"", quoted("missing"), "true"})},
    {"IntLowest", "count", -2147483647 - 1, reading(&Qo::LDCSDKWrapper::getIntVariation, 7, 99),
     -2147483647 - 1, call("LDIntVariation", {"", quoted("count"), "99"})},
    {"IntUnknownKeyGivesTheDefault", "missing", nullptr,
     reading(&Qo::LDCSDKWrapper::getIntVariation, 7, -3), -3,
     call("LDIntVariation", {"", quoted("missing"), "-3"})},
    {"Double", "ratio", 0.125, reading(&Qo::LDCSDKWrapper::getDoubleVariation, 7.0, 2.5), 0.125,
     call("LDDoubleVariation", {"", quoted("ratio"), "2.5"})},
    {"DoubleUnknownKeyGivesTheDefault", "missing", nullptr,
     reading(&Qo::LDCSDKWrapper::getDoubleVariation, 7.0, 2.5), 2.5,
     call("LDDoubleVariation", {"", quoted("missing"), "2.5"})},
};

class ScalarReadTest : public FlagReadsTest, public ::testing::WithParamInterface<ScalarRead> {};

TEST_P(ScalarReadTest, WritesTheSDKsAnswerAndPassesTheDefault) {
    const ScalarRead& row = GetParam();
    // An unset key is what makes the SDK answer with the caller's default.
    if (!row.flag.is_null()) {
        ldstandin::setFlag(row.key, row.flag);
    }

    const auto [result, written] = row.read(wrapper(), row.key);

    EXPECT_TRUE(result);
    EXPECT_EQ(written, row.expected);
    // A copy, because the row is const and shared; the client's name goes into the placeholder.
    ldstandin::Call expected = row.sdkCall;
    expected.args[0] = client_;
    // Exactly one SDK call: a scalar answer comes by value, so no release follows it.
    EXPECT_THAT(ldstandin::journal(), ElementsAre(expected));
    expectSdkBalanced();
}

INSTANTIATE_TEST_SUITE_P(Types, ScalarReadTest, ::testing::ValuesIn(kScalarReads),
                         [](const ::testing::TestParamInfo<ScalarRead>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(FlagReadsTest, StringReadReplacesTheOutputAndFreesTheSDKsTextAtOnce) {
    ldstandin::setFlag("greeting", "hello");
    // Longer than "hello", so an answer copied over the start of the old text would leave a
    // visible tail.
    std::string value = "a much longer text than the answer, so that nothing of it may survive";
    EXPECT_TRUE(wrapper().getStringVariation("greeting", value, "default"));
    EXPECT_EQ(value, "hello");
    const std::vector<ldstandin::Call> calls = ldstandin::journal();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0],
              call("LDStringVariationAlloc", {client_, quoted("greeting"), quoted("default")}));
    // The release is the very next SDK call, so the wrapper's output has to be a copy of the text.
    EXPECT_EQ(calls[1].name, "LDFree");
    EXPECT_THAT(calls[1].args, ElementsAre(StartsWith("text#")));
    expectSdkBalanced();
}

TEST_F(FlagReadsTest, StringReadOfAnEmptyTextLeavesTheOutputEmpty) {
    ldstandin::setFlag("blank", "");
    std::string value = "previous";
    // An empty text is an answer and the read succeeds; a missing text, in NullResultTest below,
    // makes it fail.
    EXPECT_TRUE(wrapper().getStringVariation("blank", value, "default"));
    EXPECT_EQ(value, "");
    expectSdkBalanced();
}

TEST_F(FlagReadsTest, JSONReadBuildsTheNodeAndReleasesEverythingInOrder) {
    // The inner {"a", "b"} becomes an array: nlohmann makes an object only when every element is a
    // pair that begins with a string.
    ldstandin::setFlag("layout", nlohmann::json{{"columns", 3}, {"names", {"a", "b"}}});
    Qo::JSONNode value(std::string("[1,2,3]"));
    EXPECT_TRUE(wrapper().getJSONVariation("layout", value, "{}"));
    ASSERT_TRUE(value.isValid());
    // Both sides are compared as parsed values, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(value.stringify(false)),
              (nlohmann::json{{"columns", 3}, {"names", {"a", "b"}}}));
    expectJSONReadJournal("layout", "{}");
    expectSdkBalanced();
}

TEST_F(FlagReadsTest, JSONReadWithAnEmptyObjectDefaultGivesAValidEmptyObject) {
    Qo::JSONNode value(std::string(R"({"old":1,"older":2})"));
    EXPECT_TRUE(wrapper().getJSONVariation("unknown", value, "{}"));
    EXPECT_TRUE(value.isValid());
    EXPECT_TRUE(value.isObject());
    // Size zero shows that the old node was replaced and not merged with the answer.
    EXPECT_EQ(value.size(), 0u);
    EXPECT_FALSE(value.exists("old"));
    expectJSONReadJournal("unknown", "{}");
    expectSdkBalanced();
}

TEST_F(FlagReadsTest, JSONTextTheHostCannotParseReplacesTheOutputWithAnInvalidNode) {
    // The SDK serializes any depth; the host's reader refuses documents nested this deep.
    nlohmann::json deep = nlohmann::json::array();
    // Starts from one empty array and wraps it once per turn, which gives 1001 nested levels.
    for (int i = 0; i < 1000; ++i) {
        deep = nlohmann::json::array({std::move(deep)});
    }
    ldstandin::setFlag("deep", deep);
    Qo::JSONNode value(std::string(R"({"old":1})"));
    // The result is true although the node is invalid: it says that the SDK delivered a text, not
    // that the text could be parsed. Callers have to check isValid() themselves.
    EXPECT_TRUE(wrapper().getJSONVariation("deep", value, "{}"));
    EXPECT_FALSE(value.isValid());
    expectJSONReadJournal("deep", "{}");
    expectSdkBalanced();
}

// Keys the SDK does not know answer the caller's default, which each read passes on unchanged
// (the bool, int and double reads are rows of the table above).
TEST_F(FlagReadsTest, UnknownKeysGiveTheDefault) {
    std::string stringValue = "x";
    EXPECT_TRUE(wrapper().getStringVariation("missing", stringValue, "fallback text"));
    EXPECT_EQ(stringValue, "fallback text");

    Qo::JSONNode jsonValue(std::string("[]"));
    EXPECT_TRUE(wrapper().getJSONVariation("missing", jsonValue, R"({"limit":5})"));
    ASSERT_TRUE(jsonValue.isValid());
    EXPECT_EQ(nlohmann::json::parse(jsonValue.stringify(false)), (nlohmann::json{{"limit", 5}}));

    // isFlagEnabled returns the answer itself and has no separate sign of success, so for an
    // unknown key its result is simply the default.
    EXPECT_TRUE(wrapper().isFlagEnabled("missing", true));
    EXPECT_FALSE(wrapper().isFlagEnabled("missing", false));
    expectSdkBalanced();
}

// ---- booleans: any non-zero answer is true ------------------------------------------------------

struct RawBool {
    const char* name;
    int raw;
    bool expected;
};

void PrintTo(const RawBool& row, std::ostream* out) {
    *out << row.name;
}

class RawBoolTest : public FlagReadsTest, public ::testing::WithParamInterface<RawBool> {};

TEST_P(RawBoolTest, BoolReadAndIsFlagEnabledAreTrueExactlyForNonZero) {
    g_rawBoolArmed = true;
    g_rawBool = GetParam().raw;
    // Output and default are both the opposite of what is expected, and the flag is unset, so the
    // real call answers with that default too. For Two, everything starts at false and only the
    // raw 2, taken as non-zero, gives true.
    bool value = !GetParam().expected;
    EXPECT_TRUE(wrapper().getBoolVariation("flag", value, !GetParam().expected));
    EXPECT_EQ(value, GetParam().expected);
    EXPECT_EQ(wrapper().isFlagEnabled("flag", !GetParam().expected), GetParam().expected);
}

// The values tell a test for non-zero from its near misses: 2 fails a comparison with 1, -1 fails
// a test for greater than zero, and 256 and the high bit alone become 0 when cut to eight bits.
INSTANTIATE_TEST_SUITE_P(Answers, RawBoolTest,
                         ::testing::Values(RawBool{"Zero", 0, false}, RawBool{"One", 1, true},
                                           RawBool{"Two", 2, true}, RawBool{"MinusOne", -1, true},
                                           RawBool{"HighBitOnly", -2147483647 - 1, true},
                                           RawBool{"Above255", 256, true}),
                         [](const ::testing::TestParamInfo<RawBool>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(FlagReadsTest, IsFlagEnabledAsksTheSDKWithTheDefault) {
    ldstandin::setFlag("feature", true);
    EXPECT_TRUE(wrapper().isFlagEnabled("feature", false));
    EXPECT_THAT(ldstandin::journal(),
                ElementsAre(call("LDBoolVariation", {client_, quoted("feature"), "false"})));
}

// ---- the SDK gives nothing back -----------------------------------------------------------------

// A missing text or value ends the read with false and the output as it was; whatever the SDK did
// hand out is released all the same.
struct NullCase {
    const char* name;
    ldstandin::NullResult nullResult;
    // Chooses both the read to make and the kind of value the flag gets, so that the flag suits
    // the read.
    bool stringRead;
    std::vector<std::string> journal;  // call names
};

void PrintTo(const NullCase& row, std::ostream* out) {
    *out << row.name;
}

class NullResultTest : public FlagReadsTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullResultTest, ReadFailsLeavesTheOutputAndFreesWhatItGot) {
    ldstandin::Script script;
    script.nullResults = {GetParam().nullResult};
    // Set after start-up, so the client itself was made without the scripted null.
    ldstandin::setScript(script);
    ldstandin::setFlag(
        "flag", GetParam().stringRead ? nlohmann::json("answer") : nlohmann::json{{"answer", 1}});

    if (GetParam().stringRead) {
        std::string value = "x";
        EXPECT_FALSE(wrapper().getStringVariation("flag", value, "default"));
        EXPECT_EQ(value, "x");
    } else {
        Qo::JSONNode value(std::string(R"({"kept":true})"));
        EXPECT_FALSE(wrapper().getJSONVariation("flag", value, "{}"));
        EXPECT_TRUE(value.isValid());
        EXPECT_EQ(value.stringify(false), R"({"kept":true})");
    }
    // The exact list also shows what is not called: no release follows a missing text, for
    // instance.
    EXPECT_EQ(ldstandin::journalNames(), GetParam().journal);
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
    expectSdkBalanced();
}

// The number of LDFree calls follows from how far the read got: none without a string text, one
// for the fallback when the value is missing, two for answer and fallback when only the serialized
// text is missing.
INSTANTIATE_TEST_SUITE_P(
    SDKGivesNothing, NullResultTest,
    ::testing::Values(NullCase{"NoStringText",
                               ldstandin::NullResult::StringVariation,
                               true,
                               {"LDStringVariationAlloc"}},
                      NullCase{"NoJSONValue",
                               ldstandin::NullResult::JSONVariation,
                               false,
                               {"LDJSONDeserialize", "LDJSONVariation", "LDFree"}},
                      NullCase{"NoSerializedText",
                               ldstandin::NullResult::JSONSerialize,
                               false,
                               {"LDJSONDeserialize", "LDJSONVariation", "LDJSONSerialize", "LDFree",
                                "LDFree"}}),
    [](const ::testing::TestParamInfo<NullCase>& row) { return std::string(row.param.name); });

// Without a fallback the SDK is still asked: a flag it knows is read as usual, and nothing is
// freed that the SDK never handed out.
TEST_F(FlagReadsTest, JSONReadWithoutAFallbackStillReadsAKnownFlag) {
    ldstandin::Script script;
    script.nullResults = {ldstandin::NullResult::JSONDeserialize};
    ldstandin::setScript(script);
    ldstandin::setFlag("flag", nlohmann::json{{"answer", 1}});
    Qo::JSONNode value(std::string("[]"));
    EXPECT_TRUE(wrapper().getJSONVariation("flag", value, "{}"));
    ASSERT_TRUE(value.isValid());
    EXPECT_EQ(nlohmann::json::parse(value.stringify(false)), (nlohmann::json{{"answer", 1}}));
    const std::vector<ldstandin::Call> calls = ldstandin::journal();
    // One call fewer than a full JSON read: text and answer are released, and the release of the
    // fallback drops out.
    ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[1], call("LDJSONVariation", {client_, quoted("flag"), "null"}));
    EXPECT_EQ(ldstandin::journalNames(),
              (std::vector<std::string>{"LDJSONDeserialize", "LDJSONVariation", "LDJSONSerialize",
                                        "LDFree", "LDFree"}));
    expectSdkBalanced();
}

TEST_F(FlagReadsTest, JSONReadOfAnUnknownFlagWithADefaultThatIsNoJSONFails) {
    Qo::JSONNode value(std::string(R"({"kept":true})"));
    // The default does not parse, so the SDK gets no fallback, and for an unknown key it then has
    // no value to return. Nothing was handed out, so the journal ends after two calls with no
    // release.
    EXPECT_FALSE(wrapper().getJSONVariation("unknown", value, "{not json"));
    EXPECT_TRUE(value.isValid());
    EXPECT_EQ(value.stringify(false), R"({"kept":true})");
    EXPECT_EQ(ldstandin::journalNames(),
              (std::vector<std::string>{"LDJSONDeserialize", "LDJSONVariation"}));
    expectSdkBalanced();
}

// ---- listeners ----------------------------------------------------------------------------------

std::vector<std::pair<std::string, int>>& heard() {
    // A listener is a plain function pointer and cannot carry state, so its calls are gathered
    // here. The list outlives each test, which is why the listener tests clear it first.
    static std::vector<std::pair<std::string, int>> calls;
    return calls;
}

void recordingListener(const char* flagKey, int status) {
    // Copies the key into a string, so the record does not depend on how long the SDK's pointer
    // stays valid.
    heard().emplace_back(flagKey, status);
}

TEST_F(FlagReadsTest, RegisteredListenerIsCalledByTheSDKWithKeyAndStatus) {
    heard().clear();
    EXPECT_TRUE(wrapper().registerFlagListener("theme", &recordingListener));
    EXPECT_THAT(ldstandin::journal(), ElementsAre(call("LDClientRegisterFeatureFlagListener",
                                                       {client_, quoted("theme"), "fn"})));

    // Nobody registered for this key, so it must not show up in what was heard. The list is read
    // with no wait, so the test relies on listeners having run by the time emitFlagChange returns.
    ldstandin::emitFlagChange("other", 1);
    ldstandin::emitFlagChange("theme", 0);
    ldstandin::emitFlagChange("theme", 3);
    EXPECT_THAT(heard(), ElementsAre(std::pair<std::string, int>{"theme", 0},
                                     std::pair<std::string, int>{"theme", 3}));
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
}

TEST_F(FlagReadsTest, EveryRegistrationGoesToTheSDK) {
    // The wrapper neither deduplicates nor keeps listeners: the SDK holds both registrations.
    heard().clear();
    EXPECT_TRUE(wrapper().registerFlagListener("theme", &recordingListener));
    EXPECT_TRUE(wrapper().registerFlagListener("theme", &recordingListener));
    ldstandin::emitFlagChange("theme", 2);
    // One change is heard twice, once for each registration of the same function.
    EXPECT_EQ(heard().size(), 2u);
}

TEST_F(FlagReadsTest, ListenerRefusedByTheSDKGivesFalse) {
    heard().clear();
    ldstandin::Script script;
    script.listenerRefused = true;
    ldstandin::setScript(script);
    EXPECT_FALSE(wrapper().registerFlagListener("theme", &recordingListener));
    EXPECT_EQ(ldstandin::journalNames(),
              std::vector<std::string>{"LDClientRegisterFeatureFlagListener"});
    // After the refusal a change must reach nobody, which shows that the wrapper does not keep the
    // listener and call it on its own.
    ldstandin::emitFlagChange("theme", 1);
    EXPECT_THAT(heard(), IsEmpty());
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
}

}  // namespace
