// The stand-in QoBase10 and QoPlatform10 where the wrapper's tests lean on them: which environment
// value is read, which thread counts as the UI thread, the executable folder, the proxy and the
// peer-verification answers.

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "QoBase10/Network.h"
#include "QoBase10/Standin.h"
#include "QoPlatform10/Platform.h"
#include "QoPlatform10/Standin.h"

namespace {

using Qo::OS::platformGetEnvironmentVariable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets values through Qo::standin and checks that the Qo calls used by the wrapper give them back.
// The settings belong to the process, not to the fixture, which therefore clears the environment
// overrides around each test and resets the network state before it. This helper asks the
// UI-thread question from a fresh thread and joins that thread before returning, so the captured
// result is still alive when it is written.
bool isUIThreadOnAnotherThread() {
    // Starts as true, so the false its callers expect can only come from the worker.
    bool result = true;
    std::thread([&result] { result = Qo::OS::platformIsUIThread(); }).join();
    return result;
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        Qo::standin::clearEnvironmentOverrides();
        Qo::standin::resetNetwork();
    }
    void TearDown() override { Qo::standin::clearEnvironmentOverrides(); }
};

TEST_F(PlatformTest, EnvironmentOverridesWinAndTheRestComesFromTheProcess) {
    ::setenv("QO_STANDIN_REAL", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", 1);
    ::setenv("QO_STANDIN_BROKEN",
             "a\xFF"
             "b\xC3",
             1);
    ::setenv("QO_STANDIN_EMPTY", "", 1);
    ::setenv("QO_STANDIN_HIDDEN", "real", 1);
    ::setenv("QO_STANDIN_REPLACED", "real", 1);
    ::unsetenv("QO_STANDIN_ABSENT");
    // Hides a variable that is really set; clearing the overrides brings it back, as checked
    // further down.
    Qo::standin::unsetEnvironmentVariable(u"QO_STANDIN_HIDDEN");
    Qo::standin::setEnvironmentVariable(u"QO_STANDIN_REPLACED", u"override");
    Qo::standin::setEnvironmentVariable(u"QO_STANDIN_ONLY_OVERRIDDEN", u"OFF");

    struct Row {
        const char16_t* name;
        std::u16string value;
    };
    // A stray FF and a C3 with nothing after it each become one U+FFFD. The four UTF-8 bytes F0 9F
    // 98 80 become one surrogate pair. An empty value, an unset name and a hidden one all read as
    // empty text.
    const Row rows[] = {
        {u"QO_STANDIN_REAL", u"gr\u00fc\u00df \U0001F600"},
        {u"QO_STANDIN_BROKEN", u"a\uFFFDb\uFFFD"},
        {u"QO_STANDIN_EMPTY", u""},
        {u"QO_STANDIN_ABSENT", u""},
        {u"QO_STANDIN_HIDDEN", u""},
        {u"QO_STANDIN_REPLACED", u"override"},
        {u"QO_STANDIN_ONLY_OVERRIDDEN", u"OFF"},
        {u"qo_standin_real", u""},  // names are case-sensitive
        {u"QO_STANDIN_REAL=x", u""},
        {u"", u""},
    };
    for (const Row& row : rows) {
        // Narrowing each char16_t to char is enough, as the names are plain ASCII.
        SCOPED_TRACE(
            std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name)));
        EXPECT_EQ(platformGetEnvironmentVariable(row.name), row.value);
    }

    Qo::standin::clearEnvironmentOverrides();
    EXPECT_EQ(platformGetEnvironmentVariable(u"QO_STANDIN_HIDDEN"), u"real");
    EXPECT_EQ(platformGetEnvironmentVariable(u"QO_STANDIN_REPLACED"), u"real");
    EXPECT_EQ(platformGetEnvironmentVariable(u"QO_STANDIN_ONLY_OVERRIDDEN"), u"");
}

// The relay must never pause the UI thread: by default that is the thread that loaded the
// library, which is this test's main thread.
TEST_F(PlatformTest, TheUIThreadIsTheLoadingThreadUntilSetOtherwise) {
    EXPECT_TRUE(Qo::OS::platformIsUIThread());
    EXPECT_FALSE(isUIThreadOnAnotherThread());

    bool onWorker = false;
    std::thread worker([&onWorker] {
        Qo::standin::setUIThread(std::this_thread::get_id());
        onWorker = Qo::OS::platformIsUIThread();
    });
    worker.join();
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(Qo::OS::platformIsUIThread());

    // A default-constructed id belongs to no running thread, so no caller can match it.
    Qo::standin::setUIThread(std::thread::id());  // no UI thread at all
    EXPECT_FALSE(Qo::OS::platformIsUIThread());
    EXPECT_FALSE(isUIThreadOnAnotherThread());

    // Hands the role back to the main thread, since the fixture does not restore it.
    Qo::standin::setUIThread(std::this_thread::get_id());
    EXPECT_TRUE(Qo::OS::platformIsUIThread());
}

TEST_F(PlatformTest, TheExecutableFolderHoldsThisProgramUntilSet) {
    const boost::filesystem::path folder = Qo::PathInfo::executablePath();
    EXPECT_TRUE(folder.is_absolute()) << folder;
    // The name has to match the file name the build gives this test program.
    EXPECT_TRUE(boost::filesystem::exists(folder / "standin_host_platform_test")) << folder;

    Qo::standin::setExecutablePath("/opt/My Host/bin/");
    EXPECT_EQ(Qo::PathInfo::executablePath(), boost::filesystem::path("/opt/My Host/bin/"));
}

TEST_F(PlatformTest, TheProxyIsTheSetTextForEveryURLAndEachQueryIsRecorded) {
    const Qo::ProxyManager& proxies = Qo::ProxyManager::get();
    EXPECT_EQ(proxies.proxyServer("https://a.example"), "");
    Qo::standin::setProxyServer("http://proxy.example:3128");
    EXPECT_EQ(proxies.proxyServer("https://b.example"), "http://proxy.example:3128");
    EXPECT_EQ(proxies.proxyServer(""), "http://proxy.example:3128");
    // Queries are kept in call order, including the one made before a proxy was set and the one
    // with an empty URL.
    EXPECT_THAT(Qo::standin::proxyQueries(),
                ElementsAre("https://a.example", "https://b.example", ""));

    Qo::standin::resetNetwork();
    EXPECT_THAT(Qo::standin::proxyQueries(), IsEmpty());
    EXPECT_EQ(proxies.proxyServer("https://a.example"), "");
}

TEST_F(PlatformTest, ThePeerVerificationPolicyGivesTheSetAnswerAndCountsQueries) {
    EXPECT_TRUE(Qo::PeerVerify::shouldPerformPeerVerification());
    Qo::standin::setPeerVerification(false);
    EXPECT_FALSE(Qo::PeerVerify::shouldPerformPeerVerification());
    EXPECT_FALSE(Qo::PeerVerify::shouldPerformPeerVerification());
    // One query before the change and two after it; asking counts whatever the answer is.
    EXPECT_EQ(Qo::standin::peerVerificationQueries(), 3);

    Qo::standin::resetNetwork();
    // The count is read before the next query, which would raise it again.
    EXPECT_EQ(Qo::standin::peerVerificationQueries(), 0);
    EXPECT_TRUE(Qo::PeerVerify::shouldPerformPeerVerification());
}

}  // namespace
