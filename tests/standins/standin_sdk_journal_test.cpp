// The stand-in SDK's journal: the wrapper's tests compare it call by call, so its printed forms
// must be exact and the client key must never show in it.

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ldclientapi/Standin.h"
#include "ldclientapi/ldapi.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

void logger(int, const char*) {}
void status(int) {}

std::vector<std::string> printed() {
    std::vector<std::string> lines;
    for (const ldstandin::Call& call : ldstandin::journal())
        lines.push_back(ldstandin::toString(call));
    return lines;
}

TEST(SdkJournal, RecordsAStartUpInOrderWithPrintedArguments) {
    // This belongs to the control surface, so it leaves no line in the journal. The value 0.5
    // differs from the default 1.25 used below, which shows that the flag was read.
    ldstandin::setFlag("ratio", 0.5);
    LDConfigureGlobalLogger(5, logger);
    LDConfig* config = LDConfigNew("plain-client-key");
    // The 7 is printed as true: the journal shows a switch, not the int that was passed.
    LDConfigSetVerifyPeer(config, 7);
    LDJSON* array = LDNewArray();
    // The inner call runs first, so json#2 is recorded before the push that uses it. Arrays and
    // texts share one numbering.
    LDArrayPush(array, LDNewText("hubId"));
    LDConfigSetPrivateAttributes(config, array);
    LDUser* user = LDUserNew("u \"1\"");
    LDConfigSetPollingIntervalMillis(config, 86400000);
    LDSetClientStatusCallback(status);
    LDClient* client = LDClientInit(config, user, 10000);
    LDDoubleVariation(client, "ratio", 1.25);
    LDClientRegisterFeatureFlagListener(client, "k", nullptr);
    char* text = LDStringVariationAlloc(client, "missing", nullptr);
    LDFree(text);

    EXPECT_THAT(
        printed(),
        ElementsAre("LDConfigureGlobalLogger(5, fn)", "LDConfigNew(<secret>) -> config#1",
                    "LDConfigSetVerifyPeer(config#1, true) -> true", "LDNewArray() -> json#1",
                    "LDNewText(\"hubId\") -> json#2", "LDArrayPush(json#1, json#2) -> true",
                    "LDConfigSetPrivateAttributes(config#1, json#1) -> true",
                    "LDUserNew(\"u \\\"1\\\"\") -> user#1",
                    "LDConfigSetPollingIntervalMillis(config#1, 86400000) -> true",
                    "LDSetClientStatusCallback(fn)",
                    "LDClientInit(config#1, user#1, 10000) -> client#1",
                    "LDDoubleVariation(client#1, \"ratio\", 1.25) -> 0.5",
                    "LDClientRegisterFeatureFlagListener(client#1, \"k\", null) -> false",
                    "LDStringVariationAlloc(client#1, \"missing\", null) -> null", "LDFree(null)"));
}

TEST(SdkJournal, ClientKeyIsReadableOnlyThroughTheControlSurface) {
    LDConfig* config = LDConfigNew("plain-client-key");
    EXPECT_EQ(ldstandin::configClientKey(config), "plain-client-key");
    for (const std::string& line : printed())
        EXPECT_THAT(line, Not(HasSubstr("plain-client-key")));
    std::ostringstream view;
    // The key has to stay out of the config's printed view as well as out of the journal.
    view << *ldstandin::configView(config);
    EXPECT_THAT(view.str(), Not(HasSubstr("plain-client-key")));
}

TEST(SdkJournal, ComparisonIgnoresResultsAndClearingStartsAfresh) {
    LDUserNew("a");
    // The third field is the result. It differs from the recorded one, and the match still has to
    // succeed.
    ldstandin::Call expected{"LDUserNew", {"\"a\""}, "anything"};
    EXPECT_THAT(ldstandin::journal(), ElementsAre(expected));
    ldstandin::clearJournal();
    LDUserNew("b");
    EXPECT_THAT(ldstandin::journalNames(), ElementsAre("LDUserNew"));
    // Clearing drops the calls but not the numbering: the second user is user#2.
    EXPECT_THAT(printed(), ElementsAre("LDUserNew(\"b\") -> user#2"));
}

TEST(SdkJournal, SwitchedOffRecordsNothing) {
    ldstandin::setJournaling(false);
    // Objects are created and numbered even while nothing is recorded, which is why client#1
    // appears below.
    LDClient* client = LDClientInit(LDConfigNew("k"), LDUserNew("u"), 10000);
    LDBoolVariation(client, "b", 0);
    LDClientIsInitialized(client);
    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    ldstandin::setJournaling(true);
    LDClientIsInitialized(client);
    EXPECT_THAT(printed(), ElementsAre("LDClientIsInitialized(client#1) -> true"));
}

// A read's result prints like its default: a boolean read's as true or false, though LDBoolean
// is an int.
TEST(SdkJournal, PrintsEachReadsResultAsItsType) {
    ldstandin::setFlag("on", true);
    ldstandin::setFlag("n", 3);
    LDClient* client = LDClientInit(LDConfigNew("k"), LDUserNew("u"), 10000);
    // C++ leaves open which of the two arguments above is evaluated first, so the order of their
    // lines is not fixed; they are cleared rather than compared.
    ldstandin::clearJournal();
    LDBoolVariation(client, "on", 0);
    LDBoolVariation(client, "missing", 0);
    LDIntVariation(client, "n", 1);
    EXPECT_THAT(printed(), ElementsAre("LDBoolVariation(client#1, \"on\", false) -> true",
                                       "LDBoolVariation(client#1, \"missing\", false) -> false",
                                       "LDIntVariation(client#1, \"n\", 1) -> 3"));
}

// Calls from several threads all land, each whole.
TEST(SdkJournal, IsSafeAcrossThreads) {
    LDClient* client = LDClientInit(LDConfigNew("k"), LDUserNew("u"), 10000);
    ldstandin::clearJournal();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([client] {
            for (int i = 0; i < 200; ++i)
                LDIntVariation(client, "n", 3);
        });
    for (auto& thread : threads)
        thread.join();
    auto calls = ldstandin::journal();
    // 4 threads with 200 calls each. The calls that set up the client were cleared before the
    // threads started.
    ASSERT_EQ(calls.size(), 800u);
    // This test sets no flag "n", so each read gives its default of 3, and a garbled line would
    // differ from this text.
    for (const auto& call : calls)
        EXPECT_EQ(ldstandin::toString(call), "LDIntVariation(client#1, \"n\", 3) -> 3");
}

}  // namespace
