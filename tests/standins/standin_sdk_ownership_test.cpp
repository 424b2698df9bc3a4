// The stand-in SDK's ownership bookkeeping: the wrapper's leak and misuse tests rely on it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ldclientapi/Standin.h"
#include "ldclientapi/ldapi.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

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

// Releases this many unrelated objects: fewer than the SDK keeps recognising, so that whatever was
// released before them is still known.
void releaseOthers(int count) {
    for (int i = 0; i < count; ++i)
        LDFree(LDNewArray());
}

// One start-up and user switch as the wrapper makes them, then the close.
void startSwitchAndClose() {
    LDConfig* config = LDConfigNew("key");
    LDJSON* privates = LDNewArray();
    LDArrayPush(privates, LDNewText("hubId"));
    LDConfigSetPrivateAttributes(config, privates);
    LDUser* user = LDUserNew("first");
    LDUserSetCustomAttributesJSON(user, LDJSONDeserialize(R"({"team":"blue"})"));
    LDClient* client = LDClientInit(config, user, 10000);
    LDClientIdentify(client, LDUserNew("second"));
    LDFree(LDStringVariationAlloc(client, "s", "fallback"));
    LDClientClose(client);
}

// A start that makes no client, as the wrapper makes it: the wrapper keeps the configuration
// until it starts again, and never closes anything.
void startWithoutAClient() {
    ldstandin::Script script;
    script.clientInitReturnsNull = true;
    ldstandin::setScript(script);
    LDConfig* config = LDConfigNew("key");
    LDConfigSetStreaming(config, 0);
    LDClientInit(config, LDUserNew("first"), 10000);
    LDConfigSetPollingIntervalMillis(config, 1000);
}

// Closed clients and replaced users are released, yet a misuse of any recently released object
// is still reported by name, thousands of releases later.
TEST_F(SdkOwnership, MisuseOfRecentlyReleasedObjectsIsStillReported) {
    struct Row {
        const char* name;
        std::function<void()> misuse;  // releases an object, then misuses it after many others
        const char* call;              // the fault names the call and the object's kind...
        const char* status;            // ...and what became of it; serial numbers go on across rows
    };
    const std::vector<Row> rows = {
        {"closed client",
         [] {
             LDClient* client = startClient().client;
             LDClientClose(client);
             releaseOthers(4000);
             LDBoolVariation(client, "b", 0);
         },
         "LDBoolVariation: client#", " used after LDClientClose"},
        {"client closed twice",
         [] {
             LDClient* client = startClient().client;
             LDClientClose(client);
             releaseOthers(4000);
             LDClientClose(client);
         },
         "LDClientClose: client#", " used after LDClientClose"},
        {"configuration of a closed client",
         [] {
             Started started = startClient();
             LDClientClose(started.client);
             releaseOthers(4000);
             LDConfigSetStreaming(started.config, 0);
         },
         "LDConfigSetStreaming: config#", " used after LDClientClose"},
        {"user of a closed client",
         [] {
             LDUser* user = LDUserNew("u");
             LDClient* client = LDClientInit(LDConfigNew("key"), user, 10000);
             LDClientClose(client);
             releaseOthers(4000);
             LDUserSetEmail(user, "a@b.c");
         },
         "LDUserSetEmail: user#", " used after LDClientClose"},
        {"user replaced by another",
         [] {
             LDUser* first = LDUserNew("first");
             LDClient* client = LDClientInit(LDConfigNew("key"), first, 10000);
             LDClientIdentify(client, LDUserNew("second"));
             releaseOthers(4000);
             LDUserSetEmail(first, "a@b.c");
         },
         "LDUserSetEmail: user#", " used after it was given to the SDK"},
        {"user of a start that made no client",
         [] {
             ldstandin::Script script;
             script.clientInitReturnsNull = true;
             ldstandin::setScript(script);
             LDUser* user = LDUserNew("u");
             LDClientInit(LDConfigNew("key"), user, 10000);
             releaseOthers(4000);
             LDUserSetEmail(user, "a@b.c");
         },
         "LDUserSetEmail: user#", " used after it was given to the SDK"},
        {"configuration of a start that made no client, once another was started",
         [] {
             ldstandin::Script script;
             script.clientInitReturnsNull = true;
             ldstandin::setScript(script);
             LDConfig* config = LDConfigNew("key");
             LDClientInit(config, LDUserNew("u"), 10000);
             LDClientInit(LDConfigNew("key"), LDUserNew("u"), 10000);
             releaseOthers(4000);
             LDConfigSetStreaming(config, 0);
         },
         "LDConfigSetStreaming: config#", " used after it was given to the SDK"},
        {"text freed twice",
         [] {
             char* text = LDJSONSerialize(LDNewArray());
             LDFree(text);
             releaseOthers(4000);
             LDFree(text);
         },
         "LDFree: text#", " freed twice"},
        {"JSON value freed twice",
         [] {
             LDJSON* value = LDJSONDeserialize("{}");
             LDFree(value);
             releaseOthers(4000);
             LDFree(value);
         },
         "LDFree: json#", " freed twice"},
        {"JSON value freed after it was pushed",
         [] {
             LDJSON* item = LDNewText("hubId");
             LDArrayPush(LDNewArray(), item);
             releaseOthers(4000);
             LDFree(item);
         },
         "LDFree: json#", " was given to the SDK"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ldstandin::reset();
        row.misuse();
        EXPECT_THAT(ldstandin::faults(),
                    ElementsAre(AllOf(StartsWith(row.call), EndsWith(row.status))));
    }
}

// A released object far enough back is forgotten: freeing it again is still refused, not acted on.
TEST_F(SdkOwnership, LongReleasedObjectsAreForgottenButNotFreedAgain) {
    char* text = LDJSONSerialize(LDNewArray());
    LDFree(text);
    releaseOthers(10000);
    const std::size_t outstanding = ldstandin::outstandingAllocations();
    LDFree(text);
    EXPECT_THAT(ldstandin::faults(), ElementsAre(StartsWith("LDFree: ")));
    EXPECT_EQ(ldstandin::outstandingAllocations(), outstanding);
}

// The wrapper starts, switches and closes again and again in a long-running host: what the SDK
// holds must not grow with the number of cycles.
TEST_F(SdkOwnership, StartCyclesKeepTheSdkFlat) {
    struct Row {
        const char* name;
        void (*cycle)();
        std::size_t releases;  // objects each cycle releases: far more than are kept, over all
    };
    const Row rows[] = {
        {"start, switch and close", startSwitchAndClose, 9},
        {"start that makes no client", startWithoutAClient, 2},
    };
    ldstandin::setJournaling(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = ldstandin::trackedObjectCount();
        for (int i = 0; i < 4000; ++i)
            row.cycle();
        const std::size_t settled = ldstandin::trackedObjectCount();
        for (int i = 0; i < 4000; ++i)
            row.cycle();
        EXPECT_EQ(ldstandin::trackedObjectCount(), settled);
        EXPECT_LT(settled, before + 4000 * row.releases / 2);
        EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
        EXPECT_THAT(ldstandin::faults(), IsEmpty());
    }
}

// A client closed by a listener on its own SDK thread cannot wait for that thread, which goes on
// using the client after the listener returns: the client must outlive any number of releases.
TEST_F(SdkOwnership, ClientClosedOnItsOwnSdkThreadIsKept) {
    char pattern[] = "/tmp/qo-sdk-ownership-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/flags.json";
    std::ofstream(path) << R"({"flags": {"beta": {"value": false, "targets": {"alice": true}}}})";
    ldstandin::setDataFile(path);
    ldstandin::setDataCheckInterval(std::chrono::milliseconds(1));

    static LDClient* client = nullptr;
    static std::promise<void> closed;
    client = LDClientInit(LDConfigNew("key"), LDUserNew("bob"), 10000);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(LDClientRegisterFeatureFlagListener(client, "beta", [](const char*, int) {
        LDClientClose(client);
        // Enough releases to push out everything released before: with the client among them,
        // its thread would meet freed memory as soon as this returns.
        releaseOthers(10000);
        closed.set_value();
    }));
    ASSERT_TRUE(LDClientIdentify(client, LDUserNew("alice")));  // beta changes for alice
    ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    EXPECT_FALSE(LDClientIsInitialized(client));
    EXPECT_THAT(ldstandin::faults(),
                ElementsAre("LDClientIsInitialized: client#1 used after LDClientClose"));
    std::remove(path.c_str());
    std::remove(dir.c_str());
}

}  // namespace
