// The stand-in SDK's ownership bookkeeping: the wrapper's leak and misuse tests rely on it.

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ldclientapi/Standin.h"
#include "ldclientapi/ldapi.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Started {
    LDConfig* config;
    LDClient* client;
};

Started startClient() {
    LDConfig* config = LDConfigNew("key");
    LDClient* client = LDClientInit(config, LDUserNew("user"), 10000);
    return {config, client};
}

class SdkOwnership : public ::testing::Test {
protected:
    void SetUp() override { ldstandin::reset(); }
};

// Every way a caller can hand back what is not its own to free. None may crash, each is reported
// once, and none disturbs the bookkeeping of what is still outstanding.
TEST_F(SdkOwnership, MisusedFreesAreFaultsNotCrashes) {
    struct Row {
        const char* name;
        std::function<void*()> prepare;  // returns the pointer to free
        const char* fault;
    };
    static int notOurs = 0;
    const std::vector<Row> rows = {
        {"foreign pointer", [] { return static_cast<void*>(&notOurs); },
         "LDFree: a pointer the SDK did not hand out"},
        {"text freed twice",
         [] {
             char* text = LDJSONSerialize(LDNewArray());
             LDFree(text);
             return static_cast<void*>(text);
         },
         "freed twice"},
        {"JSON value freed twice",
         [] {
             LDJSON* value = LDJSONDeserialize("{}");
             LDFree(value);
             return static_cast<void*>(value);
         },
         "freed twice"},
        {"item pushed into an array",
         [] {
             LDJSON* item = LDNewText("hubId");
             LDArrayPush(LDNewArray(), item);
             return static_cast<void*>(item);
         },
         "was given to the SDK"},
        {"array given to the configuration",
         [] {
             LDJSON* array = LDNewArray();
             LDConfigSetPrivateAttributes(LDConfigNew("k"), array);
             return static_cast<void*>(array);
         },
         "was given to the SDK"},
        {"custom attributes given to a user",
         [] {
             LDJSON* custom = LDJSONDeserialize("{\"a\":1}");
             LDUserSetCustomAttributesJSON(LDUserNew("u"), custom);
             return static_cast<void*>(custom);
         },
         "was given to the SDK"},
        {"a configuration handle", [] { return static_cast<void*>(LDConfigNew("k")); },
         "is not a text or JSON value"},
        {"a user handle", [] { return static_cast<void*>(LDUserNew("u")); },
         "is not a text or JSON value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ldstandin::reset();
        void* pointer = row.prepare();
        std::size_t before = ldstandin::outstandingAllocations();
        LDFree(pointer);
        EXPECT_THAT(ldstandin::faults(), ElementsAre(HasSubstr(row.fault)));
        EXPECT_EQ(ldstandin::outstandingAllocations(), before);
    }
}

TEST_F(SdkOwnership, FreeingNullIsNotAFault) {
    LDFree(nullptr);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// The outstanding count is how the wrapper's tests prove that every SDK result was released and
// that what it built for the SDK was handed over rather than leaked.
TEST_F(SdkOwnership, OutstandingCountFollowsHandOutsFreesAndTakeOvers) {
    LDJSON* array = LDNewArray();
    LDJSON* text = LDNewText("hubId");
    EXPECT_EQ(ldstandin::outstandingAllocations(), 2u);
    LDArrayPush(array, text);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 1u);
    LDConfig* config = LDConfigNew("key");
    LDConfigSetPrivateAttributes(config, array);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(ldstandin::configView(config)->privateAttributes, ElementsAre("hubId"));

    LDUser* user = LDUserNew("u");
    LDJSON* privates = LDNewArray();
    LDArrayPush(privates, LDNewText("email"));
    LDUserSetPrivateAttributes(user, privates);
    LDUserSetCustomAttributesJSON(user, LDJSONDeserialize(R"({"team":"blue"})"));
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_EQ(ldstandin::userView(user)->custom, nlohmann::json({{"team", "blue"}}));

    LDClient* client = LDClientInit(config, user, 10000);
    ASSERT_NE(client, nullptr);
    char* string = LDStringVariationAlloc(client, "s", "fallback");
    LDJSON* fallback = LDJSONDeserialize("{}");
    LDJSON* value = LDJSONVariation(client, "j", fallback);
    char* serialized = LDJSONSerialize(value);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 4u);
    LDFree(string);
    LDFree(serialized);
    LDFree(value);
    LDFree(fallback);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// A setter that fails still takes the value over: the wrapper never frees what it gave away.
TEST_F(SdkOwnership, ValuesGivenToSettersAreTakenOverEvenWhenRefused) {
    LDUserSetCustomAttributesJSON(LDUserNew("u"), LDJSONDeserialize("[1]"));  // not an object
    LDConfigSetPrivateAttributes(nullptr, LDNewArray());
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
}

TEST_F(SdkOwnership, HandlesAreRefusedAfterClose) {
    Started started = startClient();
    ASSERT_TRUE(LDClientClose(started.client));
    ldstandin::setFlag("b", true);

    EXPECT_FALSE(LDBoolVariation(started.client, "b", 0));
    EXPECT_FALSE(LDClientIsInitialized(started.client));
    EXPECT_FALSE(LDConfigSetStreaming(started.config, 0));
    EXPECT_FALSE(LDClientClose(started.client));
    EXPECT_THAT(ldstandin::faults(),
                ElementsAre("LDBoolVariation: client#1 used after LDClientClose",
                            "LDClientIsInitialized: client#1 used after LDClientClose",
                            "LDConfigSetStreaming: config#1 used after LDClientClose",
                            "LDClientClose: client#1 used after LDClientClose"));
    // The setting did not reach the closed configuration.
    EXPECT_TRUE(ldstandin::configView(started.config)->streaming);
}

// A configuration whose client never started stays usable: the wrapper keeps it in its handle
// and the relay may still switch it to polling.
TEST_F(SdkOwnership, ConfigurationStaysUsableWhenNoClientCameOfIt) {
    ldstandin::Script script;
    script.clientInitReturnsNull = true;
    ldstandin::setScript(script);
    LDConfig* config = LDConfigNew("key");
    EXPECT_EQ(LDClientInit(config, LDUserNew("u"), 10000), nullptr);
    EXPECT_TRUE(LDConfigSetStreaming(config, 0));
    EXPECT_FALSE(ldstandin::configView(config)->streaming);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

TEST_F(SdkOwnership, WrongKindsAndUsersGivenAwayAreFaults) {
    LDConfig* config = LDConfigNew("key");
    LDUser* user = LDUserNew("u");
    LDClient* client = LDClientInit(config, user, 10000);
    ASSERT_NE(client, nullptr);

    EXPECT_FALSE(LDClientIsInitialized(reinterpret_cast<LDClient*>(config)));
    EXPECT_FALSE(LDUserSetEmail(user, "a@b.c"));  // the client's now
    EXPECT_FALSE(LDUserSetEmail(reinterpret_cast<LDUser*>(client), "a@b.c"));
    EXPECT_THAT(ldstandin::faults(),
                ElementsAre("LDClientIsInitialized: config#1 is not a client",
                            "LDUserSetEmail: user#1 used after it was given to the SDK",
                            "LDUserSetEmail: client#1 is not a user"));
}

// Null handles are what a failing SDK call gave the wrapper: passing them on is a no-op.
TEST_F(SdkOwnership, NullHandlesAreNoOpsNotFaults) {
    EXPECT_FALSE(LDUserSetEmail(nullptr, "a@b.c"));
    EXPECT_FALSE(LDConfigSetOffline(nullptr, 1));
    EXPECT_EQ(LDBoolVariation(nullptr, "b", 1), 1);
    EXPECT_EQ(LDStringVariationAlloc(nullptr, "s", "d"), nullptr);
    EXPECT_FALSE(LDClientIdentify(nullptr, nullptr));
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

TEST_F(SdkOwnership, PushingAnArrayIntoItselfIsRefused) {
    LDJSON* array = LDNewArray();
    EXPECT_FALSE(LDArrayPush(array, array));
    EXPECT_THAT(ldstandin::faults(), ElementsAre(HasSubstr("pushed into itself")));
    char* text = LDJSONSerialize(array);
    EXPECT_STREQ(text, "[]");
    LDFree(text);
    LDFree(array);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
}

}  // namespace
