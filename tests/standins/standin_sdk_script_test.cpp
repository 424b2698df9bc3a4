// The stand-in SDK's scripted answers and callback driving, as the wrapper's tests use them.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ldclientapi/Standin.h"
#include "ldclientapi/ldapi.h"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives the configuration and the user away inline, so a test that needs either must build them
// itself. The result is null while the script has clientInitReturnsNull set, which
// ScriptedClientStartAndState checks through this very helper.
LDClient* startClient() {
    return LDClientInit(LDConfigNew("key"), LDUserNew("user"), 10000);
}

class SdkScript : public ::testing::Test {
protected:
    void SetUp() override { ldstandin::reset(); }
};

// A flag answers only a read of its own type; anything else gets the caller's default.
TEST_F(SdkScript, VariationsAnswerTheFlagOrTheDefault) {
    ldstandin::setFlag("bool", true);
    ldstandin::setFlag("int", 42);
    ldstandin::setFlag("double", 2.5);
    ldstandin::setFlag("string", "text");
    ldstandin::setFlag("json", json{{"a", 1}});
    // 5000000000 is above 2147483647, the largest 32-bit int. An integer read therefore yields its
    // default -1, while a double holds the number exactly and yields 5e9.
    ldstandin::setFlag("huge", 5000000000LL);
    LDClient* client = startClient();

    struct Row {
        const char* key;
        int boolean;       // with default false
        int integer;       // with default -1
        double real;       // with default -1.5
        const char* text;  // with default "dflt"
    };
    // Number types convert one way only: the integer 42 also answers a double read as 42.0, but
    // the double 2.5 does not answer an integer read, which gives -1 rather than a truncated 2.
    const Row rows[] = {
        {"bool", 1, -1, -1.5, "dflt"},    {"int", 0, 42, 42.0, "dflt"},
        {"double", 0, -1, 2.5, "dflt"},   {"string", 0, -1, -1.5, "text"},
        {"json", 0, -1, -1.5, "dflt"},    {"huge", 0, -1, 5e9, "dflt"},
        {"unknown", 0, -1, -1.5, "dflt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(LDBoolVariation(client, row.key, 0), row.boolean);
        EXPECT_EQ(LDIntVariation(client, row.key, -1), row.integer);
        EXPECT_EQ(LDDoubleVariation(client, row.key, -1.5), row.real);
        // The text is the caller's to free even when it is just the default, so it is released in
        // each row. The outstanding count at the end would show one that was missed.
        char* text = LDStringVariationAlloc(client, row.key, "dflt");
        EXPECT_STREQ(text, row.text);
        LDFree(text);
    }
    // With a default of 0, as in the loop, a missing flag looks the same as a plain false. A
    // default of 1 shows that the caller's value really comes back.
    EXPECT_EQ(LDBoolVariation(client, "unknown", 1), 1);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
}

TEST_F(SdkScript, JSONVariationGivesTheValueOrACopyOfTheFallback) {
    ldstandin::setFlag("json", json{{"a", 1}});
    LDClient* client = startClient();
    LDJSON* fallback = LDJSONDeserialize(R"({"f":true})");

    // Only the first element spells out std::pair. It fixes the element type as a pair of const
    // char*, and the second element's bare braces are converted to that.
    for (auto [key, expected] : {std::pair{"json", R"({"a":1})"}, {"unknown", R"({"f":true})"}}) {
        LDJSON* value = LDJSONVariation(client, key, fallback);
        ASSERT_NE(value, nullptr) << key;
        EXPECT_NE(value, fallback) << key;  // the fallback stays the caller's
        char* text = LDJSONSerialize(value);
        EXPECT_STREQ(text, expected) << key;
        LDFree(text);
        LDFree(value);
    }
    // Freed only after the loop, because the pass for the unknown key copies from it. The value
    // returned there is a separate allocation with its own LDFree.
    LDFree(fallback);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// Each scripted null must hit exactly its own call, so that a wrapper test of one null path does
// not pass by accident through another.
TEST_F(SdkScript, ScriptedNullResultsHitOnlyTheirCall) {
    using ldstandin::NullResult;
    ldstandin::setFlag("s", "v");
    // The flag has to exist: in the deserialize row the fallback passed to LDJSONVariation is
    // itself null, and the call must still return a value.
    ldstandin::setFlag("j", json::array());
    struct Row {
        const char* name;
        NullResult which;
        bool string, variation, serialize, deserialize;  // null expected
    };
    const Row rows[] = {
        {"string variation", NullResult::StringVariation, true, false, false, false},
        {"JSON variation", NullResult::JSONVariation, false, true, false, false},
        {"serialize", NullResult::JSONSerialize, false, false, true, false},
        {"deserialize", NullResult::JSONDeserialize, false, false, false, true},
    };
    LDClient* client = startClient();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh Script for each row, so that the null scripted for the previous row is gone once
        // setScript puts this one in place.
        ldstandin::Script script;
        script.nullResults = {row.which};
        ldstandin::setScript(script);

        char* string = LDStringVariationAlloc(client, "s", "d");
        EXPECT_EQ(string == nullptr, row.string);
        LDJSON* parsed = LDJSONDeserialize("[]");
        EXPECT_EQ(parsed == nullptr, row.deserialize);
        LDJSON* value = LDJSONVariation(client, "j", parsed);
        EXPECT_EQ(value == nullptr, row.variation);
        // Built with LDNewArray rather than taken from the parsed or variation result, so the
        // serialize check has a real input even in the rows where one of those is null.
        LDJSON* toSerialize = LDNewArray();
        char* serialized = LDJSONSerialize(toSerialize);
        EXPECT_EQ(serialized == nullptr, row.serialize);
        // One of the five pointers is null in each row, which LDFree accepts without recording a
        // fault. The casts give the braced list the single element type it needs.
        for (void* p :
             {static_cast<void*>(string), static_cast<void*>(parsed), static_cast<void*>(value),
              static_cast<void*>(toSerialize), static_cast<void*>(serialized)})
            LDFree(p);
    }
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

TEST_F(SdkScript, DeserializeRefusesInvalidAndTooDeepDocuments) {
    struct Row {
        const char* name;
        std::string text;
        bool parses;
    };
    // 512 and 513 levels sit on either side of the limit. The last row puts an escaped quote
    // between its brackets: a depth count that took it for the end of the text would see 1000 open
    // braces and refuse a valid document.
    const Row rows[] = {
        {"not JSON", "{", false},
        {"trailing garbage", "[] x", false},
        {"512 levels", std::string(512, '[') + std::string(512, ']'), true},
        {"513 levels", std::string(513, '[') + std::string(513, ']'), false},
        {"100000 levels", std::string(100000, '['), false},
        {"brackets inside a text do not count",
         "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LDJSON* value = LDJSONDeserialize(row.text.c_str());
        EXPECT_EQ(value != nullptr, row.parses);
        LDFree(value);
    }
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
}

// `levels` arrays (or objects), each holding the next. Built without recursion, as a copy would
// need, so that any depth can be made.
json nested(int levels, bool objects) {
    json value = objects ? json::object() : json::array();
    json* innermost = &value;
    // Starts at 1 because value is already the first level: three levels take two passes and give
    // [[[]]], or {"k":{"k":{}}} for objects.
    for (int i = 1; i < levels; ++i) {
        json inner = objects ? json::object() : json::array();
        // Moves the new container into the current innermost one and then points at it in its new
        // place. The pointer stays valid because no container receives a second element, so its
        // storage does not shift.
        innermost = objects ? &((*innermost)["k"] = std::move(inner))
                            : &innermost->emplace_back(std::move(inner));
    }
    return value;
}

// A flag value nested 70000 deep overflowed the stack of the SDK that copied and serialized it.
// The SDK refuses any value it could not safely recurse through, yet takes one deeper than its
// parser and the host's reader do, which the wrapper's tests hand to the host.
TEST_F(SdkScript, SetFlagRefusesValuesNestedTooDeep) {
    struct Row {
        const char* name;
        int levels;
        bool objects;
        bool taken;
    };
    const Row rows[] = {
        {"1024 arrays", 1024, false, true},    {"1025 arrays", 1025, false, false},
        {"1024 objects", 1024, true, true},    {"1025 objects", 1025, true, false},
        {"70000 arrays", 70000, false, false},
    };
    LDClient* client = startClient();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Stored anew before each row, so a refused value must leave "kept" behind and cannot be
        // confused with what an earlier row stored.
        ldstandin::setFlag("deep", "kept");
        const json value = nested(row.levels, row.objects);
        EXPECT_EQ(ldstandin::setFlag("deep", value), row.taken);

        LDJSON* read = LDJSONVariation(client, "deep", nullptr);
        char* text = LDJSONSerialize(read);
        ASSERT_NE(text, nullptr);
        // The dump runs only for values that were taken. It recurses once per level, so the
        // 70000-level row must not reach it.
        EXPECT_EQ(text, row.taken ? value.dump() : "\"kept\"");
        LDFree(text);
        LDFree(read);
    }
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// Pushing an array into a new one, over and over, nests as deep as the caller goes on: the SDK
// stops it at the same depth, and the refused item stays the caller's.
TEST_F(SdkScript, ArrayPushRefusesToNestTooDeep) {
    LDJSON* value = LDNewArray();
    int levels = 1;
    // The bound only ends the loop should no push ever be refused. Normally it stops early: 1023
    // pushes succeed, taking levels from 1 to 1024, and the next would make 1025.
    for (int i = 0; i < 70000; ++i) {
        LDJSON* outer = LDNewArray();
        if (!LDArrayPush(outer, value)) {
            // After a refusal both arrays are still the caller's. The empty outer one is freed
            // here, and value stays as the single outstanding allocation counted below.
            LDFree(outer);
            break;
        }
        // The pushed array now belongs to outer, so only the outermost pointer may be used or
        // freed from here on.
        value = outer;
        ++levels;
    }
    EXPECT_EQ(levels, 1024);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 1u);

    char* text = LDJSONSerialize(value);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, std::string(1024, '[') + std::string(1024, ']'));
    LDFree(text);
    LDFree(value);
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

TEST_F(SdkScript, ScriptedClientStartAndState) {
    ldstandin::Script script;
    script.clientInitReturnsNull = true;
    ldstandin::setScript(script);
    EXPECT_EQ(startClient(), nullptr);
    EXPECT_EQ(ldstandin::lastClient(), nullptr);

    // Assigning a default Script also clears clientInitReturnsNull. Otherwise the second start
    // would return null as well.
    script = {};
    script.initialized = false;
    script.certificateAuthorityRefused = true;
    ldstandin::setScript(script);
    LDConfig* config = LDConfigNew("key");
    EXPECT_FALSE(LDConfigSetSSLCertificateAuthority(config, "/x/certs.pem"));
    EXPECT_EQ(ldstandin::configView(config)->certificateAuthority, "");
    // Set before the start, since the client takes its offline state from the configuration.
    // LDClientSetOnline then changes it on the running client.
    LDConfigSetOffline(config, 1);
    LDClient* client = LDClientInit(config, LDUserNew("u"), 10000);
    EXPECT_EQ(ldstandin::lastClient(), client);
    EXPECT_EQ(ldstandin::lastConfig(), config);
    EXPECT_FALSE(LDClientIsInitialized(client));
    EXPECT_FALSE(LDClientAwaitInitialized(client, 60000));  // answers at once
    EXPECT_TRUE(LDClientIsOffline(client));
    LDClientSetOnline(client);
    EXPECT_FALSE(LDClientIsOffline(client));

    script.initialized = true;  // read live, also by a running client
    ldstandin::setScript(script);
    EXPECT_TRUE(LDClientIsInitialized(client));
    EXPECT_TRUE(LDClientAwaitInitialized(client, 0));
}

TEST_F(SdkScript, IdentifyReplacesTheClientsUser) {
    LDClient* client = startClient();
    EXPECT_EQ(ldstandin::clientUser(client)->key, "user");
    LDUser* next = LDUserNew("next");
    // Attributes must be set before LDClientIdentify, which takes the user over. A setter called
    // on it afterwards is refused and recorded as a fault.
    LDUserSetAnonymous(next, 1);
    LDUserSetCountry(next, "NZ");
    EXPECT_TRUE(LDClientIdentify(client, next));
    auto user = ldstandin::clientUser(client);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->key, "next");
    EXPECT_TRUE(user->anonymous);
    EXPECT_EQ(user->country, "NZ");
}

// The listeners are plain functions with no context argument, so they can report only through a
// global. The letter at the front tells which of them was called.
std::vector<std::string> heard;
void listenerA(const char* key, int status) {
    heard.push_back(std::string("A ") + key + " " + std::to_string(status));
}
void listenerB(const char* key, int status) {
    heard.push_back(std::string("B ") + key + " " + std::to_string(status));
}

TEST_F(SdkScript, FlagChangesReachTheListenersOfThatKeyOnLiveClients) {
    LDClient* client = startClient();
    EXPECT_TRUE(LDClientRegisterFeatureFlagListener(client, "one", listenerA));
    EXPECT_TRUE(LDClientRegisterFeatureFlagListener(client, "one", listenerB));
    EXPECT_TRUE(LDClientRegisterFeatureFlagListener(client, "two", listenerA));
    ldstandin::emitFlagChange("one", 0);
    ldstandin::emitFlagChange("two", 1);
    ldstandin::emitFlagChange("three", 0);
    // Both listeners of "one" are called, in the order they were registered. "three" has no
    // listener and leaves no entry.
    EXPECT_THAT(heard, ElementsAre("A one 0", "B one 0", "A two 1"));

    LDClientClose(client);
    heard.clear();
    ldstandin::emitFlagChange("one", 0);
    EXPECT_THAT(heard, IsEmpty());
}

TEST_F(SdkScript, RefusedListenerIsNotCalled) {
    ldstandin::Script script;
    script.listenerRefused = true;
    ldstandin::setScript(script);
    LDClient* client = startClient();
    // heard is shared with the other listener test, so it is emptied before this one checks that
    // nothing arrives.
    heard.clear();
    EXPECT_FALSE(LDClientRegisterFeatureFlagListener(client, "one", listenerA));
    ldstandin::emitFlagChange("one", 0);
    EXPECT_THAT(heard, IsEmpty());
}

// captureLog also runs on an SDK thread. Only the counter is atomic; the other variables are
// plain, so the test relies on emitLogOnSdkThread returning only after the callback has finished.
std::atomic<int> logCalls{0};
std::thread::id logThread;
int lastLevel = 0;
std::string lastLine;
void captureLog(int level, const char* text) {
    ++logCalls;
    logThread = std::this_thread::get_id();
    lastLevel = level;
    lastLine = text;
}
// -100 marks that no status has arrived. The test emits only 0, so finding -100 again after a
// client start proves the callback was not called.
int lastStatus = -100;
void captureStatus(int status) {
    lastStatus = status;
}

TEST_F(SdkScript, DrivesTheInstalledLoggerAndStatusCallback) {
    LDConfigureGlobalLogger(2, captureLog);
    LDSetClientStatusCallback(captureStatus);
    EXPECT_EQ(ldstandin::installedLogger(), &captureLog);
    EXPECT_EQ(ldstandin::installedLogLevel(), 2);
    EXPECT_EQ(ldstandin::installedStatusCallback(), &captureStatus);

    ldstandin::emitLog(6, "above the threshold still arrives");
    EXPECT_EQ(logThread, std::this_thread::get_id());
    EXPECT_EQ(lastLevel, 6);
    ldstandin::emitLogOnSdkThread(2, "from the SDK");
    // logThread still held the test's own thread from the first emitLog, so a different id proves
    // that the second line was delivered elsewhere.
    EXPECT_NE(logThread, std::this_thread::get_id());
    EXPECT_EQ(lastLine, "from the SDK");
    EXPECT_EQ(logCalls, 2);

    ldstandin::emitStatus(0);
    EXPECT_EQ(lastStatus, 0);
    // A scripted client start calls nothing by itself: the tests decide when the status comes.
    lastStatus = -100;
    // The logger and the status callback are still installed here, so the unchanged status and the
    // count of 2 show that the start itself stayed silent.
    startClient();
    EXPECT_EQ(lastStatus, -100);
    EXPECT_EQ(logCalls, 2);
}

}  // namespace
