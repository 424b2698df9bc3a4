// Construction and the start-up sequence: profiles, the anonymous user, the order of the SDK calls,
// the poll variable and every failure on the way.

#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Analytics.h>

#include "support/Host.h"
#include "support/TestAccess.h"

namespace {

using Qo::LDCSDKWrapper;
using qotest::call;
using qotest::HostTest;
using qotest::quoted;
using qotest::resultOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The unknown-type tests compare this text with the whole alert expression, so its spelling has to
// match the library's own text letter for letter.
const char kUnknownType[] = "false && _DNGI(\"Unkonwn application type\")";

class StartupTest : public HostTest {};

// Returns the journal names strictly between the first `after` and the next `before`. With
// LDConfigNew, LDConfigSetVerifyPeer, LDConfigSetOffline, LDNewArray in the journal, asking for
// LDConfigNew to LDNewArray gives the two middle names. A `before` that comes ahead of `after` is
// passed over, and later spans are not looked at.
std::vector<std::string> namesBetween(const std::string& after, const std::string& before) {
    const std::vector<std::string> names = ldstandin::journalNames();
    std::vector<std::string> between;
    bool inside = false;
    for (const std::string& name : names) {
        // The order of the three tests keeps both end names out of the result: the end is checked
        // before anything is added, and the start is noted only after the adding step.
        if (name == before && inside) {
            return between;
        }
        if (inside) {
            between.push_back(name);
        }
        if (name == after) {
            inside = true;
        }
    }
    // Reached when either name is missing. The failure is non-fatal because a function that
    // returns a value cannot use ASSERT; the caller still gets whatever was collected, so its own
    // check may fail as well.
    ADD_FAILURE() << "no " << after << " ... " << before << " in the journal";
    return between;
}

// Pins the complete sequence of a successful start, so a call added, dropped or moved in init
// shows up here first. The private attribute list is complete before it goes to the configuration,
// and the status callback is installed before LDClientInit.
TEST_F(StartupTest, StagingWithTheAnonymousUserStartsInTheDocumentedOrder) {
    auto wrapper = qotest::idleWrapper();
    qotest::setApplicationType(u"staging");

    EXPECT_TRUE(wrapper->init("", "[]", false));

    const auto journal = ldstandin::journal();
    // Fatal, because the lines below index the journal up to position 7 and would read past its
    // end if the start had stopped early.
    ASSERT_EQ(journal.size(), 11u) << ::testing::PrintToString(journal);
    // The results of the creating calls are taken by position and used as arguments in the
    // expected list. That ties each setter to the very object made earlier, not merely to one of
    // the right kind.
    const std::string config = journal[1].result;
    const std::string privateList = journal[3].result;
    const std::string hubId = journal[4].result;
    const std::string user = journal[7].result;
    EXPECT_THAT(
        journal,
        ElementsAre(call("LDConfigureGlobalLogger", {"5", "fn"}), call("LDConfigNew", {"<secret>"}),
                    call("LDConfigSetVerifyPeer", {config, "true"}), call("LDNewArray"),
                    call("LDNewText", {quoted("hubId")}), call("LDArrayPush", {privateList, hubId}),
                    call("LDConfigSetPrivateAttributes", {config, privateList}),
                    call("LDUserNew", {quoted(qotest::stagingKeys().anonymousUserKey)}),
                    call("LDUserSetAnonymous", {user, "true"}),
                    call("LDSetClientStatusCallback", {"fn"}),
                    call("LDClientInit", {config, user, "10000"})));

    // The anonymous user is what causes this report; a start with a given user key tracks no
    // event.
    const auto events = Qo::standin::trackedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].report.eventName, u"Anon");
    EXPECT_EQ(events[0].report.component, u"LD");
    // The report's other fields are the host's to fill: they keep what its constructor gave them.
    const Qo::Analytics::Report untouched;
    EXPECT_EQ(events[0].report.category, untouched.category);
    EXPECT_EQ(events[0].report.detail, untouched.detail);
    EXPECT_EQ(events[0].report.source, untouched.source);
    EXPECT_TRUE(events[0].immediate);
    EXPECT_THAT(Qo::standin::proxyQueries(), ElementsAre(qotest::streamingEndpointURL()));
    EXPECT_EQ(Qo::standin::decryptCalls(), 1);
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
    EXPECT_TRUE(wrapper->isLDClientReady());
    // The journal shows the key only as <secret>, so the order check above cannot tell one
    // profile's key from another's. This reads it from the configuration itself; index 1 is the
    // staging key.
    EXPECT_EQ(ldstandin::configClientKey(ldstandin::lastConfig()), qotest::plainClientKeys()[1]);

    const auto view = ldstandin::configView(ldstandin::lastConfig());
    ASSERT_TRUE(view.has_value());
    EXPECT_THAT(view->privateAttributes, ElementsAre("hubId"));
    EXPECT_TRUE(view->streaming);
    EXPECT_FALSE(view->offline);
    EXPECT_EQ(view->certificateAuthority, "");
}

TEST_F(StartupTest, OfflineIsSetBetweenVerificationAndThePrivateAttributes) {
    qotest::setApplicationType(u"staging");
    LDCSDKWrapper wrapper("", "[]", true);

    const std::string config = resultOf("LDConfigNew");
    // LDNewArray begins the private attribute list, so an offline call made any later would be
    // missing from this span and fail the test.
    EXPECT_THAT(namesBetween("LDConfigNew", "LDNewArray"),
                ElementsAre("LDConfigSetVerifyPeer", "LDConfigSetOffline"));
    EXPECT_THAT(qotest::callsNamed("LDConfigSetOffline"),
                ElementsAre(call("LDConfigSetOffline", {config, "true"})));
    EXPECT_TRUE(wrapper.isOffline());
}

TEST_F(StartupTest, TheStatusCallbackAndTheLoggerAreInstalled) {
    auto wrapper = qotest::startedWrapper();
    EXPECT_EQ(ldstandin::installedLogLevel(), 5);
    EXPECT_NE(ldstandin::installedLogger(), nullptr);
    ASSERT_NE(ldstandin::installedStatusCallback(), nullptr);
    // Drops whatever the start itself logged, so that the count of two below covers the two
    // emitted statuses alone.
    Qo::standin::clearLog();

    // Status 0 must give the "not finished" text and status 1 the "finished" one. Both are logged
    // as notices, so an unfinished start is not raised to an error.
    ldstandin::emitStatus(0);
    ldstandin::emitStatus(1);

    const auto entries = Qo::standin::logEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text,
              "LaunchDarkly client initialization process is not finished successfully!");
    EXPECT_EQ(entries[1].text,
              "LaunchDarkly client initialization process is finished successfully!");
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.type, Qo::AppLogNotice);
        EXPECT_EQ(entry.function, "Qo::LDCSDKWrapper::initLDCallback");
    }
}

TEST_F(StartupTest, AGivenUserKeyMakesANamedUserWithItsAttributes) {
    qotest::setApplicationType(u"production");
    LDCSDKWrapper wrapper("user-42", R"([{"COUNTRY":"NZ"}])", false);

    const std::string user = resultOf("LDUserNew");
    EXPECT_THAT(qotest::callsNamed("LDUserNew"),
                ElementsAre(call("LDUserNew", {quoted("user-42")})));
    // A given key must skip the whole anonymous path: no anonymous flag here and no tracked event
    // below.
    EXPECT_THAT(qotest::callsNamed("LDUserSetAnonymous"), IsEmpty());
    // The list is exact: one attribute in the document gives one setter, and with the poll
    // variable unset no polling calls fall into this span either.
    EXPECT_THAT(namesBetween("LDUserNew", "LDSetClientStatusCallback"),
                ElementsAre("LDUserSetCountry"));
    EXPECT_THAT(Qo::standin::trackedEvents(), IsEmpty());
    // Looks at the user the started client holds, which proves that the user built from the key
    // and document was the one passed to LDClientInit.
    const auto started = ldstandin::clientUser(ldstandin::lastClient());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->key, "user-42");
    EXPECT_EQ(started->country, "NZ");
    EXPECT_FALSE(started->anonymous);
    EXPECT_EQ(ldstandin::configClientKey(ldstandin::lastConfig()), qotest::plainClientKeys()[0]);
}

TEST_F(StartupTest, ADocumentThatDoesNotParseStillStartsTheClient) {
    qotest::setApplicationType(u"staging");
    LDCSDKWrapper wrapper("user-7", "[{\"USER_EMAIL\": ", false);

    // A truncated document yields no attribute setters at all, and the failure is silent: neither
    // a log entry nor a refused start tells the host about it.
    EXPECT_THAT(namesBetween("LDUserNew", "LDSetClientStatusCallback"), IsEmpty());
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
    EXPECT_TRUE(wrapper.isLDClientReady());
}

// ---- profiles -----------------------------------------------------------------------------------

struct ProfileRow {
    const char* name;
    std::u16string applicationType;
    // A function rather than a value, so the keys are fetched while the test runs and not when the
    // parameter table is built.
    qotest::ProfileKeys (*keys)();
    // Position in plainClientKeys(): 0 is production, 1 staging and 2 development. The dev and
    // fdev types share index 2.
    std::size_t plainKeyIndex;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const ProfileRow& row, std::ostream* out) {
    *out << row.name;
}

class ProfileTest : public HostTest, public ::testing::WithParamInterface<ProfileRow> {};

TEST_P(ProfileTest, StartsWithTheProfilesKeys) {
    auto wrapper = qotest::startedWrapper(GetParam().applicationType);

    const std::string plain = qotest::plainClientKeys()[GetParam().plainKeyIndex];
    // Two empty strings would compare equal, so without this stop the next check could pass
    // although no key was decrypted.
    ASSERT_FALSE(plain.empty()) << "the built-in key does not decrypt";
    EXPECT_EQ(ldstandin::configClientKey(ldstandin::lastConfig()), plain);
    EXPECT_THAT(qotest::callsNamed("LDUserNew"),
                ElementsAre(call("LDUserNew", {quoted(GetParam().keys().anonymousUserKey)})));
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
    EXPECT_EQ(Qo::standin::trackedEvents().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileTest,
    ::testing::Values(ProfileRow{"Production", u"production", &qotest::productionKeys, 0},
                      ProfileRow{"Staging", u"staging", &qotest::stagingKeys, 1},
                      ProfileRow{"Dev", u"dev", &qotest::developmentKeys, 2},
                      ProfileRow{"Fdev", u"fdev", &qotest::developmentKeys, 2}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ProfileSettingsTest, TheBuiltInKeysHaveTheirShapes) {
    // The fixed 4 and the [89ab] class are the version and variant digits of a random UUID.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Unpadded base64 of 171 characters is 42 full groups of four plus three more: 42 * 3 + 2 =
    // 128 bytes.
    const std::regex base64("[A-Za-z0-9+/]{171}");
    std::vector<std::string> anonymousKeys;
    for (const auto& keys :
         {qotest::productionKeys(), qotest::stagingKeys(), qotest::developmentKeys()}) {
        EXPECT_TRUE(std::regex_match(keys.anonymousUserKey, uuid4)) << keys.anonymousUserKey;
        EXPECT_EQ(keys.encipheredClientKey.size(), 171u) << keys.encipheredClientKey;
        EXPECT_TRUE(std::regex_match(keys.encipheredClientKey, base64)) << keys.encipheredClientKey;
        anonymousKeys.push_back(keys.anonymousUserKey);
    }
    // Compared pair by pair, since a key pasted into two profiles would still have the right shape
    // and pass the loop above.
    EXPECT_NE(anonymousKeys[0], anonymousKeys[1]);
    EXPECT_NE(anonymousKeys[1], anonymousKeys[2]);
    EXPECT_NE(anonymousKeys[0], anonymousKeys[2]);
    // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
    // test.
    EXPECT_EQ(qotest::streamingEndpointURL().rfind("https://", 0), 0u);
}

struct DecryptionRow {
    const char* name;
    std::u16string applicationType;
    const char* text;
};

void PrintTo(const DecryptionRow& row, std::ostream* out) {
    *out << row.name;
}

class DecryptionFailureTest : public HostTest,
                              public ::testing::WithParamInterface<DecryptionRow> {};

// A user key is given here, yet nothing is made for it: the start gives up once decryption has
// failed. The single error entry is all the host gets besides the false result.
TEST_P(DecryptionFailureTest, LogsOneErrorAndCallsNoSdk) {
    auto wrapper = qotest::idleWrapper();
    qotest::setApplicationType(GetParam().applicationType);
    Qo::standin::setDecryptionFails(true);

    EXPECT_FALSE(wrapper->init("user-1", "[]", false));

    const auto entries = Qo::standin::logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, Qo::AppLogError);
    EXPECT_TRUE(entries[0].extended);
    EXPECT_EQ(entries[0].text, GetParam().text);
    EXPECT_EQ(entries[0].function, "Qo::LDCSDKWrapper::init");
    EXPECT_GT(entries[0].line, 0u);
    EXPECT_EQ(Qo::standin::decryptCalls(), 1);
    // Not even LDConfigureGlobalLogger was called, although it opens a successful start.
    // Decryption therefore has to stay ahead of the first SDK call.
    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
    EXPECT_THAT(Qo::standin::trackedEvents(), IsEmpty());
    EXPECT_FALSE(wrapper->isLDClientReady());
    EXPECT_FALSE(wrapper->updateLDConfigProxyURI());
}

// The message names the profile and not the option's value, which is why dev and fdev both expect
// "development".
INSTANTIATE_TEST_SUITE_P(
    Profiles, DecryptionFailureTest,
    ::testing::Values(
        DecryptionRow{"Production", u"production",
                      "Failed to get LD client side key for production!"},
        DecryptionRow{"Staging", u"staging", "Failed to get LD client side key for staging!"},
        DecryptionRow{"Dev", u"dev", "Failed to get LD client side key for development!"},
        DecryptionRow{"Fdev", u"fdev", "Failed to get LD client side key for development!"}),
    [](const auto& row) { return std::string(row.param.name); });

// A failed start leaves a running client alone.
TEST_F(StartupTest, AFailedDecryptionLeavesTheRunningClientAsItWas) {
    auto running = qotest::startedWrapper();
    ldstandin::clearJournal();
    Qo::standin::setDecryptionFails(true);

    // The key is decrypted before either handle is touched, so a failure at this point leaves the
    // earlier client in place and usable.
    EXPECT_FALSE(running->init("", "[]", false));

    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_TRUE(running->isLDClientReady());
    EXPECT_TRUE(running->isInitialized());
}

struct UnknownTypeRow {
    const char* name;
    // Separates an absent option from one that is present but empty; the value alone could not
    // express the difference.
    bool set;
    std::u16string value;
};

void PrintTo(const UnknownTypeRow& row, std::ostream* out) {
    *out << row.name;
}

class UnknownTypeTest : public HostTest, public ::testing::WithParamInterface<UnknownTypeRow> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (GetParam().set) {
            // The option must be in place before the test body runs, because the constructor there
            // performs the start itself.
            qotest::setApplicationType(GetParam().value);
        }
    }
};

// The type is judged before any key is decrypted, hence the decrypt count of zero. The constructor
// does not throw on an unknown type; it leaves an object without a client that is still subscribed
// to option changes.
TEST_P(UnknownTypeTest, RaisesOneAlertAndCallsNoSdk) {
    LDCSDKWrapper wrapper("", "[]", false);

    const auto alerts = Qo::standin::bugAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].expression, kUnknownType);
    EXPECT_EQ(alerts[0].function, "Qo::LDCSDKWrapper::init");
    EXPECT_FALSE(alerts[0].file.empty());
    EXPECT_GT(alerts[0].line, 0);
    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
    EXPECT_THAT(Qo::standin::trackedEvents(), IsEmpty());
    EXPECT_EQ(Qo::standin::decryptCalls(), 0);
    EXPECT_FALSE(wrapper.isLDClientReady());
    EXPECT_TRUE(Qo::standin::isSubscribed(&wrapper));

    // The second attempt shows that the alert is raised on every failed start, not once per object
    // or process.
    Qo::standin::clearBugAlerts();
    EXPECT_FALSE(wrapper.init("", "[]", false));
    EXPECT_EQ(Qo::standin::bugAlerts().size(), 1u);
}

// Matching is exact: case, surrounding blanks and length all count. The last row passes the length
// 4 explicitly, because a string built from the bare literal would end at the terminator and
// become the valid type "dev".
INSTANTIATE_TEST_SUITE_P(
    Values, UnknownTypeTest,
    ::testing::Values(UnknownTypeRow{"Absent", false, u""}, UnknownTypeRow{"Empty", true, u""},
                      UnknownTypeRow{"CapitalFirstLetter", true, u"Production"},
                      UnknownTypeRow{"TrailingBlank", true, u"production "},
                      UnknownTypeRow{"LeadingBlank", true, u" staging"},
                      UnknownTypeRow{"UpperCaseDev", true, u"DEV"},
                      UnknownTypeRow{"WithATerminator", true, std::u16string(u"dev\0", 4)}),
    [](const auto& row) { return std::string(row.param.name); });

// The object whose start failed still hears option changes: once a later wrapper has made a
// configuration and gone, a change of the verification option reaches the first one alone.
TEST_F(StartupTest, AWrapperWhoseStartFailedStillHearsOptionChanges) {
    // No application type has been set yet, so this start fails with the alert checked on the next
    // line, while the subscription stays.
    LDCSDKWrapper failed("", "[]", false);
    ASSERT_EQ(Qo::standin::bugAlerts().size(), 1u);
    auto later = qotest::startedWrapper();
    const std::string config = resultOf("LDConfigNew");
    // The configuration handle is shared by the wrappers and outlives this one, as the destructor
    // makes no SDK call. With `later` unsubscribed, the one journaled call can come only from
    // `failed`.
    later.reset();
    ldstandin::clearJournal();
    // Set before the change is delivered, since the handler reads the option at that moment and
    // passes its current value on.
    Qo::standin::setPeerVerification(false);

    Qo::standin::deliverOptionChanged("SSLVerifyPeerOptionId");

    EXPECT_THAT(ldstandin::journal(),
                ElementsAre(call("LDConfigSetVerifyPeer", {config, "false"})));
}

TEST_F(StartupTest, TheConstructorSubscribesAndTheDestructorOnlyUnsubscribes) {
    auto wrapper = qotest::startedWrapper();
    EXPECT_TRUE(Qo::standin::isSubscribed(wrapper.get()));
    EXPECT_EQ(Qo::standin::subscriberCount(), 1u);
    ldstandin::clearJournal();

    // Saved because get() returns null after the reset; from then on the pointer serves only to
    // identify the object.
    const LDCSDKWrapper* address = wrapper.get();
    wrapper.reset();

    EXPECT_FALSE(Qo::standin::isSubscribed(address));
    EXPECT_EQ(Qo::standin::subscriberCount(), 0u);
    // Destroying the wrapper does not close the client, so a host that wants it closed has to call
    // close() first. The status callback stays installed too.
    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_NE(ldstandin::installedStatusCallback(), nullptr);
}

TEST_F(StartupTest, WhenTheSdkGivesNoClientInitStillSucceedsAndKeepsTheConfiguration) {
    ldstandin::Script script;
    script.clientInitReturnsNull = true;
    ldstandin::setScript(script);
    auto wrapper = qotest::idleWrapper();
    qotest::setApplicationType(u"dev");

    // True does not mean that a client exists. A caller has to ask isLDClientReady() as well,
    // which answers false below.
    EXPECT_TRUE(wrapper->init("", "[]", false));

    const auto alerts = Qo::standin::bugAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].expression, "g_pLDClient");
    EXPECT_EQ(alerts[0].function, "Qo::LDCSDKWrapper::init");
    EXPECT_FALSE(alerts[0].file.empty());
    EXPECT_GT(alerts[0].line, 0);
    EXPECT_FALSE(wrapper->isLDClientReady());
    EXPECT_EQ(ldstandin::journalNames().back(), "LDClientInit");

    // The configuration stays, so a verification change still reaches it.
    const std::string config = resultOf("LDConfigNew");
    // Cleared only after resultOf has read the configuration's handle from the journal.
    ldstandin::clearJournal();
    Qo::standin::deliverOptionChanged("SSLVerifyPeerOptionId");
    EXPECT_THAT(ldstandin::journal(), ElementsAre(call("LDConfigSetVerifyPeer", {config, "true"})));
}

TEST_F(StartupTest, ASecondStartReplacesBothHandlesWithoutClosing) {
    auto first = qotest::startedWrapper(u"production");
    const std::string firstClient = resultOf("LDClientInit");
    // Without this the counts below would include the first start, and resultOf could return the
    // first client again.
    ldstandin::clearJournal();

    EXPECT_TRUE(first->init("user-2", "[]", false));

    EXPECT_THAT(qotest::callsNamed("LDClientClose"), IsEmpty());
    // The logger and the status callback are installed anew by each start, not just by the first
    // in the process.
    EXPECT_EQ(qotest::callsNamed("LDConfigureGlobalLogger").size(), 1u);
    EXPECT_EQ(qotest::callsNamed("LDSetClientStatusCallback").size(), 1u);
    const std::string secondClient = resultOf("LDClientInit");
    EXPECT_NE(secondClient, firstClient);
    ldstandin::clearJournal();
    // Used as a probe: the journaled argument reveals which client the wrapper's handle now refers
    // to.
    first->setOffline();
    EXPECT_THAT(ldstandin::journal(), ElementsAre(call("LDClientSetOffline", {secondClient})));
}

// ---- the poll variable --------------------------------------------------------------------------

struct PollRow {
    const char* name;
    bool set;
    std::u16string value;
    bool polls;
};

void PrintTo(const PollRow& row, std::ostream* out) {
    *out << row.name;
}

class PollVariableTest : public HostTest, public ::testing::WithParamInterface<PollRow> {};

TEST_P(PollVariableTest, DecidesBetweenStreamingAndPolling) {
    if (GetParam().set) {
        // Has to come before startedWrapper, because the variable is read during the start.
        Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", GetParam().value);
    }
    auto wrapper = qotest::startedWrapper();
    const std::string config = resultOf("LDConfigNew");

    const std::vector<std::string> between =
        namesBetween("LDUserSetAnonymous", "LDSetClientStatusCallback");
    const auto view = ldstandin::configView(ldstandin::lastConfig());
    ASSERT_TRUE(view.has_value());
    if (GetParam().polls) {
        EXPECT_THAT(between,
                    ElementsAre("LDConfigSetStreaming", "LDConfigSetPollingIntervalMillis"));
        EXPECT_THAT(qotest::callsNamed("LDConfigSetStreaming"),
                    ElementsAre(call("LDConfigSetStreaming", {config, "false"})));
        // 24 * 60 * 60 * 1000 = 86400000 milliseconds, so a polling client asks once a day.
        EXPECT_THAT(qotest::callsNamed("LDConfigSetPollingIntervalMillis"),
                    ElementsAre(call("LDConfigSetPollingIntervalMillis", {config, "86400000"})));
        const auto entries = Qo::standin::logEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].type, Qo::AppLogNotice);
        EXPECT_TRUE(entries[0].wide);
        EXPECT_FALSE(entries[0].extended);
        EXPECT_EQ(entries[0].text, "LaunchDarkly: Initialized to polling mode");
        EXPECT_FALSE(view->streaming);
        EXPECT_EQ(view->pollingIntervalMillis, 86400000);
    } else {
        EXPECT_THAT(between, IsEmpty());
        EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
        EXPECT_TRUE(view->streaming);
    }
}

// Polling is the default for a variable that is set: of the values here, only the empty text, "0"
// and the off and false spellings keep streaming. Even "no" polls. A trailing blank or terminator
// also makes a different value, so "0 " polls where "0" does not.
INSTANTIATE_TEST_SUITE_P(
    Values, PollVariableTest,
    ::testing::Values(PollRow{"Unset", false, u"", false}, PollRow{"Empty", true, u"", false},
                      PollRow{"Zero", true, u"0", false}, PollRow{"Off", true, u"off", false},
                      PollRow{"UpperCaseOff", true, u"OFF", false},
                      PollRow{"CapitalFalse", true, u"False", false},
                      PollRow{"UpperCaseFalse", true, u"FALSE", false},
                      PollRow{"One", true, u"1", true}, PollRow{"True", true, u"true", true},
                      PollRow{"No", true, u"no", true}, PollRow{"ZeroAndABlank", true, u"0 ", true},
                      PollRow{"Blank", true, u" ", true},
                      PollRow{"OffWithATerminator", true, std::u16string(u"off\0", 4), true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- the anonymous user -------------------------------------------------------------------------

// The anonymous user reads the option anew: a switch to the anonymous user after the option changed
// follows the new value, and an unknown value falls back to the development user after an alert.
TEST_F(StartupTest, AnUnknownTypeStillMakesTheDevelopmentAnonymousUser) {
    auto wrapper = qotest::startedWrapper(u"staging");
    ldstandin::clearJournal();
    // The staging start already reported its own anonymous user; without this the count below
    // would be two.
    Qo::standin::clearTrackedEvents();
    qotest::setApplicationType(u"Staging");

    // Unlike init, which refuses an unknown type, switching users goes on after the alert and
    // reports success.
    EXPECT_TRUE(wrapper->resetNewUserContext("", "[]"));

    const auto alerts = Qo::standin::bugAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].expression, kUnknownType);
    EXPECT_EQ(alerts[0].function, "createAnonymousUser");
    EXPECT_FALSE(alerts[0].file.empty());
    EXPECT_GT(alerts[0].line, 0);
    const std::string user = resultOf("LDUserNew");
    EXPECT_THAT(
        qotest::callsNamed("LDUserNew"),
        ElementsAre(call("LDUserNew", {quoted(qotest::developmentKeys().anonymousUserKey)})));
    EXPECT_THAT(qotest::callsNamed("LDUserSetAnonymous"),
                ElementsAre(call("LDUserSetAnonymous", {user, "true"})));
    const auto events = Qo::standin::trackedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].report.eventName, u"Anon");
    EXPECT_EQ(events[0].report.component, u"LD");
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
}

TEST_F(StartupTest, EachAnonymousUserFollowsTheOptionAsItIsNow) {
    auto wrapper = qotest::startedWrapper(u"production");
    const std::string plain = ldstandin::configClientKey(ldstandin::lastConfig());
    qotest::setApplicationType(u"fdev");
    EXPECT_TRUE(wrapper->resetNewUserContext("", "[]"));
    qotest::setApplicationType(u"staging");
    EXPECT_TRUE(wrapper->resetNewUserContext("", "[]"));

    const auto made = qotest::callsNamed("LDUserNew");
    // The journal was never cleared, so the user made by the start comes first, followed by one
    // for each switch.
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].args,
              std::vector<std::string>{quoted(qotest::productionKeys().anonymousUserKey)});
    EXPECT_EQ(made[1].args,
              std::vector<std::string>{quoted(qotest::developmentKeys().anonymousUserKey)});
    EXPECT_EQ(made[2].args,
              std::vector<std::string>{quoted(qotest::stagingKeys().anonymousUserKey)});
    EXPECT_EQ(qotest::callsNamed("LDUserSetAnonymous").size(), 3u);
    EXPECT_EQ(Qo::standin::trackedEvents().size(), 3u);
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
    // The running client keeps the key it started with.
    EXPECT_EQ(qotest::callsNamed("LDConfigNew").size(), 1u);
    EXPECT_EQ(ldstandin::configClientKey(ldstandin::lastConfig()), plain);
}

// ---- the plain client key -----------------------------------------------------------------------

// Every path that logs, alerts or reports, with the key known: none of them may carry it.
TEST_F(StartupTest, ThePlainKeyReachesTheConfigurationAndNothingElse) {
    // Polling makes the start write a log entry, which gives the search for the key something to
    // look through.
    Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    Qo::standin::setProxyServer("http://proxy.test:8080");
    auto wrapper = qotest::idleWrapper();
    qotest::setApplicationType(u"production");
    EXPECT_TRUE(wrapper->init("", R"([{"USER_EMAIL":"a@b.test","isPrivate":true}])", false));
    ldstandin::emitStatus(0);
    ldstandin::emitStatus(1);
    ldstandin::emitLog(4, "a line of the SDK");
    Qo::standin::deliverOptionChanged("SSLVerifyPeerOptionId");
    ldstandin::Script script;
    script.certificateAuthorityRefused = true;
    ldstandin::setScript(script);
    EXPECT_FALSE(Qo::LDCSDKWrapperTestAccess::configLDCertFile(*wrapper));
    // This comes before the change to an unknown type because init checks the type first. With
    // "nowhere" already set, the decryption error would never be logged.
    Qo::standin::setDecryptionFails(true);
    EXPECT_FALSE(wrapper->init("", "[]", false));
    qotest::setApplicationType(u"nowhere");
    EXPECT_FALSE(wrapper->init("", "[]", false));

    // Decryption has to work again before the plain key can be fetched for the search.
    Qo::standin::setDecryptionFails(false);
    const std::string plain = qotest::plainClientKeys()[0];
    ASSERT_FALSE(plain.empty());
    // Both later starts failed before LDConfigNew, so the last configuration is still the one from
    // the successful start.
    EXPECT_EQ(ldstandin::configClientKey(ldstandin::lastConfig()), plain);
    EXPECT_THAT(qotest::placesHolding(plain), IsEmpty());
    // Guards against an empty search: had nothing been logged, finding no key in the log would
    // prove nothing.
    EXPECT_FALSE(Qo::standin::logEntries().empty());
}

}  // namespace
