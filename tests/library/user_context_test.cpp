// Switching the running client to another user, seen through the SDK journal, the user the
// stand-in client evaluates for, the host log, the bug alerts and the usage reports.

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/AppLog.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/Standin.h>
#include <ldclientapi/ldapi.h>

#include "support/Host.h"

using ::testing::IsEmpty;

// ---- an SDK that makes no user, or lets the host run while it makes one ------------------------

// The stand-in always makes a user for a key, and returns at once. This executable's own LDUserNew
// comes first in symbol lookup: it passes through to the real one unless armed. Armed to fail, it
// gives no user at all; given a hook, it makes the user and then runs the hook once, on the
// caller's thread, before it returns.
namespace {
std::atomic<bool> g_userNewFails{false};
std::function<void()> g_duringUserNew;
}  // namespace

extern "C" __attribute__((visibility("default"))) LDUser* LDUserNew(const char* key) {
    using Real = LDUser* (*)(const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "LDUserNew"));
    if (g_userNewFails.load()) {
        return nullptr;
    }
    LDUser* user = real(key);
    // Taken before it runs, so that the LDUserNew calls the hook makes itself pass through.
    if (std::function<void()> hook = std::exchange(g_duringUserNew, nullptr)) {
        hook();
    }
    return user;
}

// The host's bug alert returns, and the host may do anything before it does. Given a hook, this
// executable's alert records the alert as the host's would and then runs the hook once, on the
// caller's thread, before it returns.
namespace {
std::function<void()> g_duringAlert;
}  // namespace

namespace Qo {
__attribute__((visibility("default"))) void bugAlertInternal(const char* expression,
                                                             const char* function, const char* file,
                                                             int line) {
    using Real = void (*)(const char*, const char*, const char*, int);
    static const Real real =
        reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_ZN2Qo16bugAlertInternalEPKcS1_S1_i"));
    real(expression, function, file, line);
    if (std::function<void()> hook = std::exchange(g_duringAlert, nullptr)) {
        hook();
    }
}
}  // namespace Qo

namespace {

using qotest::call;
using qotest::quoted;

const std::string kFirstUser = "first-user";

class UserContextTest : public qotest::HostTest {
protected:
    void TearDown() override {
        g_userNewFails = false;
        g_duringUserNew = nullptr;
        g_duringAlert = nullptr;
        qotest::HostTest::TearDown();
    }

    // A client started for a keyed user, with every capture cleared afterwards.
    void start() {
        qotest::setApplicationType(u"staging");
        wrapper_ = std::make_unique<Qo::LDCSDKWrapper>(kFirstUser, "[]", false);
        ASSERT_TRUE(wrapper_->isLDClientReady());
        client_ = qotest::resultOf("LDClientInit");
        clearCaptures();
    }

    static void clearCaptures() {
        ldstandin::clearJournal();
        Qo::standin::clearLog();
        Qo::standin::clearBugAlerts();
        Qo::standin::clearTrackedEvents();
    }

    // The switch made the user "second-user" with `made` and handed it to the client started
    // last, which now evaluates for it; the flag of the object switched is cleared.
    void expectSwitchedOnTheLatestClient(const ldstandin::Call& made) {
        ASSERT_EQ(made, call("LDUserNew", {quoted("second-user")}));
        EXPECT_THAT(qotest::callsNamed("LDClientIdentify"),
                    ::testing::ElementsAre(
                        call("LDClientIdentify", {qotest::resultOf("LDClientInit"), made.result})));
        const std::optional<ldstandin::UserView> user =
            ldstandin::clientUser(ldstandin::lastClient());
        ASSERT_TRUE(user.has_value());
        EXPECT_EQ(user->key, "second-user");
        EXPECT_FALSE(wrapper_->isNeedResetUser());
        EXPECT_THAT(ldstandin::faults(), IsEmpty());
    }

    std::unique_ptr<Qo::LDCSDKWrapper> wrapper_;
    std::string client_;
};

// ---- no client ----------------------------------------------------------------------------------

using qotest::NoClientState;

class NoClientTest : public UserContextTest, public ::testing::WithParamInterface<NoClientState> {};

TEST_P(NoClientTest, AlertsAndReturnsFalseWithoutMakingAUser) {
    wrapper_ = qotest::wrapperWithoutClient(GetParam(), kFirstUser);
    ASSERT_FALSE(wrapper_->isLDClientReady());
    qotest::setApplicationType(u"staging");
    clearCaptures();
    wrapper_->isNeedResetUser(true);

    // An empty key would make the anonymous user and report it: neither may happen.
    EXPECT_FALSE(wrapper_->resetNewUserContext("", R"([{"USER_EMAIL":"a@example.com"}])"));

    const std::vector<Qo::standin::BugAlert> alerts = Qo::standin::bugAlerts();
    ASSERT_EQ(alerts.size(), 1u) << ::testing::PrintToString(alerts);
    EXPECT_EQ(alerts[0].expression, "g_pLDClient");
    EXPECT_EQ(alerts[0].function, "Qo::LDCSDKWrapper::resetNewUserContext");
    EXPECT_FALSE(alerts[0].file.empty());
    EXPECT_GT(alerts[0].line, 0);
    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_THAT(Qo::standin::trackedEvents(), IsEmpty());
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
    EXPECT_TRUE(wrapper_->isNeedResetUser());
}

std::string noClientName(const ::testing::TestParamInfo<NoClientState>& row) {
    return qotest::nameOf(row.param);
}

INSTANTIATE_TEST_SUITE_P(States, NoClientTest, ::testing::ValuesIn(qotest::kNoClientStates),
                         noClientName);

// The alert for the missing client returns to the host, which may start one before it does: the
// switch looks again, and hands the new user to that client.
TEST_F(UserContextTest, AClientStartedDuringTheAlertTakesTheNewUser) {
    wrapper_ = qotest::wrapperWithoutClient(NoClientState::Closed, kFirstUser);
    qotest::setApplicationType(u"staging");
    std::unique_ptr<Qo::LDCSDKWrapper> other;
    g_duringAlert = [&other] {
        other = std::make_unique<Qo::LDCSDKWrapper>("other-user", "[]", false);
    };
    clearCaptures();
    wrapper_->isNeedResetUser(true);

    EXPECT_TRUE(wrapper_->resetNewUserContext("second-user", "[]"));

    ASSERT_NE(other, nullptr) << "no alert was raised";
    const std::vector<Qo::standin::BugAlert> alerts = Qo::standin::bugAlerts();
    ASSERT_EQ(alerts.size(), 1u) << ::testing::PrintToString(alerts);
    EXPECT_EQ(alerts[0].expression, "g_pLDClient");
    const std::vector<ldstandin::Call> made = qotest::callsNamed("LDUserNew");
    ASSERT_EQ(made.size(), 2u);
    expectSwitchedOnTheLatestClient(made.back());
}

// ---- with a client ------------------------------------------------------------------------------

struct SwitchCase {
    const char* name;
    std::string key;
    std::string document;
    std::u16string applicationTypeAtSwitch;  // the host option when the switch runs
    bool userCreationFails;
    std::vector<std::string> journal;  // call names, in order
    // The user the client evaluates for afterwards; for a failed creation, still the first one.
    std::string expectedUserKey;
    bool expectedAnonymous;
    std::string expectedEmail;
    std::size_t expectedReports;  // anonymous-user usage reports
    bool expectAttributeFailureLog;
};

void PrintTo(const SwitchCase& row, std::ostream* out) {
    *out << row.name;
}

class SwitchTest : public UserContextTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, SwitchesTheUserAndClearsTheFlag) {
    const SwitchCase& row = GetParam();
    start();
    qotest::setApplicationType(row.applicationTypeAtSwitch);
    wrapper_->isNeedResetUser(true);
    g_userNewFails = row.userCreationFails;

    EXPECT_TRUE(wrapper_->resetNewUserContext(row.key, row.document));
    g_userNewFails = false;

    EXPECT_FALSE(wrapper_->isNeedResetUser());
    EXPECT_EQ(ldstandin::journalNames(), row.journal);
    const std::vector<ldstandin::Call> calls = ldstandin::journal();
    if (!row.userCreationFails && !calls.empty()) {
        // The user handed to identify is the one just made, on the running client.
        EXPECT_EQ(calls.back(), call("LDClientIdentify", {client_, calls.front().result}));
    }

    const std::optional<ldstandin::UserView> user = ldstandin::clientUser(ldstandin::lastClient());
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->key, row.expectedUserKey);
    EXPECT_EQ(user->anonymous, row.expectedAnonymous);
    EXPECT_EQ(user->email, row.expectedEmail);

    const std::vector<Qo::standin::TrackedEvent> reports = Qo::standin::trackedEvents();
    ASSERT_EQ(reports.size(), row.expectedReports) << ::testing::PrintToString(reports);
    for (const Qo::standin::TrackedEvent& report : reports) {
        EXPECT_EQ(report.report.eventName, u"Anon");
        EXPECT_EQ(report.report.component, u"LD");
    }

    const std::vector<Qo::standin::LogEntry> log = Qo::standin::logEntries();
    if (row.expectAttributeFailureLog) {
        ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
        EXPECT_EQ(log[0].type, Qo::AppLogError);
        EXPECT_TRUE(log[0].extended);
        EXPECT_FALSE(log[0].wide);
        EXPECT_EQ(log[0].text, "LaunchDarkly client failed to set user attributes!");
        EXPECT_EQ(log[0].function, "Qo::LDCSDKWrapper::resetNewUserContext");
        EXPECT_GT(log[0].line, 0u);
    } else {
        EXPECT_THAT(log, IsEmpty());
    }
    // Only the no-client path raises an alert.
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
}

const std::string kStagingAnonymous = qotest::stagingKeys().anonymousUserKey;
const std::string kProductionAnonymous = qotest::productionKeys().anonymousUserKey;

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchTest,
    ::testing::Values(SwitchCase{"EmptyKeyMakesTheAnonymousUser",
                                 "",
                                 "[]",
                                 u"staging",
                                 false,
                                 {"LDUserNew", "LDUserSetAnonymous", "LDClientIdentify"},
                                 kStagingAnonymous,
                                 true,
                                 "",
                                 1,
                                 false},
                      SwitchCase{"AnonymousUserFollowsTheEnvironmentAtTheSwitch",
                                 "",
                                 "[]",
                                 u"production",
                                 false,
                                 {"LDUserNew", "LDUserSetAnonymous", "LDClientIdentify"},
                                 kProductionAnonymous,
                                 true,
                                 "",
                                 1,
                                 false},
                      SwitchCase{"KeyWithAnEmptyDocument",
                                 "second-user",
                                 "[]",
                                 u"staging",
                                 false,
                                 {"LDUserNew", "LDClientIdentify"},
                                 "second-user",
                                 false,
                                 "",
                                 0,
                                 false},
                      SwitchCase{"AttributesAreAppliedBeforeIdentify",
                                 "second-user",
                                 R"([{"USER_EMAIL":"second@example.com"}])",
                                 u"staging",
                                 false,
                                 {"LDUserNew", "LDUserSetEmail", "LDClientIdentify"},
                                 "second-user",
                                 false,
                                 "second@example.com",
                                 0,
                                 false},
                      SwitchCase{"UnparsableDocumentIdentifiesWithoutAttributes",
                                 "second-user",
                                 R"([{"USER_EMAIL":"second@example.com")",
                                 u"staging",
                                 false,
                                 {"LDUserNew", "LDClientIdentify"},
                                 "second-user",
                                 false,
                                 "",
                                 0,
                                 false},
                      // No user from the SDK: the failure is logged, the client keeps the user it
                      // had, and the switch still counts as done.
                      SwitchCase{"KeyedUserCreationFails",
                                 "second-user",
                                 "[]",
                                 u"staging",
                                 true,
                                 {},
                                 kFirstUser,
                                 false,
                                 "",
                                 0,
                                 true},
                      SwitchCase{"AnonymousUserCreationFails",
                                 "",
                                 "[]",
                                 u"staging",
                                 true,
                                 {"LDUserSetAnonymous"},
                                 kFirstUser,
                                 false,
                                 "",
                                 1,
                                 true}),
    [](const ::testing::TestParamInfo<SwitchCase>& row) { return std::string(row.param.name); });

// A start-up that runs while the switch makes its user replaces the process's client: the new user
// goes to the client that is current when it is handed over, not to the one the switch began with,
// which nothing reaches any more.
TEST_F(UserContextTest, IdentifiesOnTheClientCurrentAtTheHandOver) {
    start();
    wrapper_->isNeedResetUser(true);
    std::unique_ptr<Qo::LDCSDKWrapper> other;
    g_duringUserNew = [&other] {
        other = std::make_unique<Qo::LDCSDKWrapper>("other-user", "[]", false);
    };

    EXPECT_TRUE(wrapper_->resetNewUserContext("second-user", "[]"));

    ASSERT_NE(other, nullptr) << "the switch made no user";
    ASSERT_TRUE(other->isLDClientReady());
    ASSERT_NE(qotest::resultOf("LDClientInit"), client_);
    const std::vector<ldstandin::Call> made = qotest::callsNamed("LDUserNew");
    ASSERT_FALSE(made.empty());
    expectSwitchedOnTheLatestClient(made.front());
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
}

TEST_F(UserContextTest, ClearsOnlyTheFlagOfTheObjectCalled) {
    start();
    auto other = std::make_unique<Qo::LDCSDKWrapper>(kFirstUser, "[]", false);
    clearCaptures();
    wrapper_->isNeedResetUser(true);
    other->isNeedResetUser(true);
    // The second wrapper started the process's client anew; either object switches that one.
    EXPECT_TRUE(other->resetNewUserContext("second-user", "[]"));
    EXPECT_FALSE(other->isNeedResetUser());
    EXPECT_TRUE(wrapper_->isNeedResetUser());
}

}  // namespace
