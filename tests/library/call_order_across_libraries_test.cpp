// Steps whose order spans two libraries: the host log and the SDK keep separate captures, so this
// executable interposes its own SDK entry points, notes what the host log held at each call, and
// passes the call on to the stand-in.

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>
#include <ldclientapi/ldapi.h>

#include "support/Host.h"

namespace {

// Host log entries captured when each interposed call arrived, in call order.
struct Mark {
    std::string call;
    std::size_t logEntries;

    bool operator==(const Mark& other) const {
        return call == other.call && logEntries == other.logEntries;
    }
};

void PrintTo(const Mark& mark, std::ostream* out) {
    *out << mark.call << " after " << mark.logEntries << " log entries";
}

std::vector<Mark> g_marks;
std::atomic<bool> g_userNewFails{false};

void mark(const char* call) {
    g_marks.push_back({call, Qo::standin::logEntries().size()});
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) LDBoolean LDConfigSetStreaming(
    LDConfig* config, LDBoolean streaming) {
    static const auto next = real<LDBoolean (*)(LDConfig*, LDBoolean)>("LDConfigSetStreaming");
    mark("LDConfigSetStreaming");
    return next(config, streaming);
}

extern "C" __attribute__((visibility("default"))) LDBoolean LDConfigSetPollingIntervalMillis(
    LDConfig* config, int milliseconds) {
    static const auto next =
        real<LDBoolean (*)(LDConfig*, int)>("LDConfigSetPollingIntervalMillis");
    mark("LDConfigSetPollingIntervalMillis");
    return next(config, milliseconds);
}

// The stand-in always makes a user for a key; armed, this one makes none.
extern "C" __attribute__((visibility("default"))) LDUser* LDUserNew(const char* key) {
    static const auto next = real<LDUser* (*)(const char*)>("LDUserNew");
    return g_userNewFails.load() ? nullptr : next(key);
}

namespace {

using ::testing::ElementsAre;

class CallOrderAcrossLibrariesTest : public qotest::HostTest {
protected:
    void SetUp() override {
        qotest::HostTest::SetUp();
        g_marks.clear();
        qotest::setApplicationType(u"staging");
    }
    void TearDown() override {
        g_userNewFails = false;
        qotest::HostTest::TearDown();
    }
};

TEST_F(CallOrderAcrossLibrariesTest, PollingNoticeStandsBetweenTheTwoSettings) {
    Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");

    Qo::LDCSDKWrapper wrapper("user-1", "[]", false);

    // Streaming goes off before the notice; the interval is set after it.
    EXPECT_THAT(g_marks, ElementsAre(Mark{"LDConfigSetStreaming", 0},
                                     Mark{"LDConfigSetPollingIntervalMillis", 1}));
    const auto entries = Qo::standin::logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "LaunchDarkly: Initialized to polling mode");
}

TEST_F(CallOrderAcrossLibrariesTest, FallbackNoticeFollowsBothSettings) {
    ldstandin::Script script;
    script.initialized = false;
    ldstandin::setScript(script);
    Qo::LDCSDKWrapper wrapper("user-1", "[]", false);
    Qo::standin::setUIThread(std::thread::id());
    Qo::standin::clearLog();
    g_marks.clear();

    ldstandin::emitLogOnSdkThread(LD_LOG_ERROR,
                                  "streaming failed with recoverable error, backing off");

    // The relayed line comes first, then both settings, then the notice.
    EXPECT_THAT(g_marks, ElementsAre(Mark{"LDConfigSetStreaming", 1},
                                     Mark{"LDConfigSetPollingIntervalMillis", 1}));
    const auto entries = Qo::standin::logEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].text, "LaunchDarkly: Set to polling mode");
}

TEST_F(CallOrderAcrossLibrariesTest, UserTheSdkCouldNotMakeIsLoggedAndTheClientStillStarts) {
    g_userNewFails = true;

    Qo::LDCSDKWrapper wrapper("user-1", R"([{"USER_EMAIL":"a@example.com"}])", false);

    const auto entries = Qo::standin::logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, Qo::AppLogError);
    EXPECT_TRUE(entries[0].extended);
    EXPECT_EQ(entries[0].text, "LaunchDarkly client failed to set user attributes!");
    EXPECT_EQ(entries[0].function, "Qo::LDCSDKWrapper::init");
    // Nothing was set on the missing user, and the start went on to the client.
    EXPECT_TRUE(qotest::callsNamed("LDUserSetEmail").empty());
    ASSERT_EQ(qotest::callsNamed("LDClientInit").size(), 1u);
    EXPECT_EQ(qotest::callsNamed("LDClientInit")[0].args[1], "null");
}

}  // namespace
