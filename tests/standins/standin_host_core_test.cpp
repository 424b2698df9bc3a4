// The stand-in QoBaseCore10 where the wrapper's tests lean on it: the fields of each captured log
// entry and alert, options, and the delivery of option events.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QoBaseCore10/AppLog.h"
#include "QoBaseCore10/ApplicationOptions.h"
#include "QoBaseCore10/BugAlert.h"
#include "QoBaseCore10/OptionEvents.h"
#include "QoBaseCore10/Standin.h"

namespace {

using Qo::AppLogMgr;
using Qo::standin::LogEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The captured log, alerts and options outlive a test, so each test begins with a reset.
// Subscriptions survive that reset, which is why the tests that subscribe a site also have to
// unsubscribe it.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { Qo::standin::reset(); }
};

// ---- log capture --------------------------------------------------------------------------------

TEST_F(CoreTest, EachWayOfLoggingIsCapturedWithItsOwnFields) {
    // One logging call and the single entry it must leave. The call is a plain function pointer,
    // so the lambdas in the table cannot capture anything. The expected entry lists type, wide,
    // text, function, line and extended, in that order.
    struct Row {
        const char* name;
        void (*write)();
        LogEntry expected;
    };
    // Wide text is expected back as UTF-8, with a lone surrogate turned into U+FFFD (EF BF BD).
    // That literal is split before "a" because a is a hex digit and would be read as part of the
    // escape. The text with a NUL passes its length, 3, or the string would end after its first
    // character.
    const Row rows[] = {
        {"narrow",
         [] { AppLogMgr::get().appLog(Qo::AppLogDetail, std::string("LaunchDarkly: x")); },
         {Qo::AppLogDetail, false, "LaunchDarkly: x", "", 0, false}},
        {"wide ASCII",
         [] { AppLogMgr::get().appLog(Qo::AppLogNotice, std::u16string(u"polling mode")); },
         {Qo::AppLogNotice, true, "polling mode", "", 0, false}},
        {"wide beyond ASCII",
         [] {
             // Covers two-byte and three-byte results: U+00FC becomes C3 BC, U+00DF becomes C3 9F
             // and U+20AC becomes E2 82 AC.
             AppLogMgr::get().appLog(Qo::AppLogWarning, std::u16string(u"gr\u00fc\u00df \u20ac"));
         },
         {Qo::AppLogWarning, true, "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "", 0, false}},
        {"wide surrogate pair",
         [] { AppLogMgr::get().appLog(Qo::AppLogNotice, std::u16string(u"\U0001F600")); },
         {Qo::AppLogNotice, true, "\xF0\x9F\x98\x80", "", 0, false}},
        {"wide lone surrogate",
         [] { AppLogMgr::get().appLog(Qo::AppLogNotice, std::u16string(1, u'\xD800') + u"a"); },
         {Qo::AppLogNotice, true,
          "\xEF\xBF\xBD"
          "a",
          "", 0, false}},
        {"narrow with a NUL",
         [] { AppLogMgr::get().appLog(Qo::AppLogError, std::string("a\0b", 3)); },
         {Qo::AppLogError, false, std::string("a\0b", 3), "", 0, false}},
        {"extended",
         [] {
             // The extended form alone fills in function and line. Its flag is checked separately
             // because a line of 0, as in the next row, is also what a plain entry holds.
             AppLogMgr::get().appLogEx(Qo::AppLogError, "failed", "Qo::LDCSDKWrapper::init", 77u);
         },
         {Qo::AppLogError, false, "failed", "Qo::LDCSDKWrapper::init", 77, true}},
        {"extended at line 0",
         [] { AppLogMgr::get().appLogEx(Qo::AppLogError, "m", "f", 0u); },
         {Qo::AppLogError, false, "m", "f", 0, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, since both checks below expect exactly one entry: this row's. The
        // count has to go back to zero as well.
        Qo::standin::clearLog();
        row.write();
        EXPECT_THAT(Qo::standin::logEntries(), ElementsAre(row.expected));
        EXPECT_EQ(Qo::standin::logCount(), 1u);
    }
}

// Entries compare on every field, or an assertion on the log would pass for a wrong entry.
TEST_F(CoreTest, EntriesDifferingInAnyFieldAreUnequal) {
    const LogEntry base{Qo::AppLogError, false, "t", "f", 1, true};
    // Six copies, one for each field altered below. A field that the comparison ignored would
    // leave its copy equal to base and fail the loop. A new field in LogEntry needs another copy
    // here with its own change; an unaltered copy would fail too.
    std::vector<LogEntry> others(6, base);
    others[0].type = Qo::AppLogWarning;
    others[1].wide = true;
    others[2].text = "u";
    others[3].function = "g";
    others[4].line = 2;
    others[5].extended = false;
    for (const LogEntry& other : others) {
        EXPECT_FALSE(base == other) << other;
    }
    // Guards against a comparison that finds everything unequal, which would pass the loop above.
    EXPECT_TRUE(base == LogEntry(base));
}

TEST_F(CoreTest, CaptureOffCountsWithoutKeeping) {
    AppLogMgr::get().appLog(Qo::AppLogDetail, std::string("kept"));
    Qo::standin::setLogCapture(false);
    // One call through each of the three logging functions, so none of them can go past the
    // capture switch. With the entry kept before, the count is 1 + 3 = 4 while the list stays at
    // 1.
    AppLogMgr::get().appLog(Qo::AppLogDetail, std::string("counted"));
    AppLogMgr::get().appLog(Qo::AppLogNotice, std::u16string(u"counted"));
    AppLogMgr::get().appLogEx(Qo::AppLogError, "counted", "f", 1u);
    EXPECT_EQ(Qo::standin::logCount(), 4u);
    // An ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(Qo::standin::logEntries().size(), 1u);
    EXPECT_EQ(Qo::standin::logEntries()[0].text, "kept");

    Qo::standin::reset();  // turns capture back on
    AppLogMgr::get().appLog(Qo::AppLogDetail, std::string("again"));
    EXPECT_EQ(Qo::standin::logEntries().size(), 1u);
    // Without the reset of the counter this would be 5.
    EXPECT_EQ(Qo::standin::logCount(), 1u);
}

TEST_F(CoreTest, EntriesFromManyThreadsAreAllKept) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, as the loop goes on changing it while the thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                AppLogMgr::get().appLog(Qo::AppLogDetail, std::to_string(t));
            }
        });
    }
    // All threads must be joined before the entries are read, or some of the 8 * 500 = 4000 could
    // still be on their way. Only the number is checked, because the order between threads is not
    // fixed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<LogEntry> entries = Qo::standin::logEntries();
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(Qo::standin::logCount(), entries.size());
}

TEST_F(CoreTest, EchoWritesOneLinePerEntryAndAlert) {
    Qo::standin::setLogEcho(true);
    ::testing::internal::CaptureStderr();
    AppLogMgr::get().appLog(Qo::AppLogDetail, std::string("LaunchDarkly: line"));
    AppLogMgr::get().appLog(Qo::AppLogNotice, std::u16string(u"notice \u00fc"));
    AppLogMgr::get().appLogEx(Qo::AppLogError, "failed", "Qo::LDCSDKWrapper::init", 12u);
    AppLogMgr::get().appLog(Qo::AppLogWarning, std::string("warned"));
    Qo::bugAlertInternal("g_pLDClient", "Qo::LDCSDKWrapper::init", "Startup.cpp", 99);
    const std::string echoed = ::testing::internal::GetCapturedStderr();
    // Switched off before the checks, so the echo is on only around the calls under test.
    Qo::standin::setLogEcho(false);
    // Plain entries show type and text; the extended one adds function and line in brackets. The
    // alert makes a fifth echoed line but no log entry, hence the 4 below.
    EXPECT_EQ(echoed,
              "detail: LaunchDarkly: line\n"
              "notice: notice \xC3\xBC\n"
              "error: failed [Qo::LDCSDKWrapper::init:12]\n"
              "warning: warned\n"
              "bug alert: g_pLDClient in Qo::LDCSDKWrapper::init (Startup.cpp:99)\n");
    EXPECT_EQ(Qo::standin::logEntries().size(), 4u);  // echo does not replace capture
}

// ---- bug alerts ---------------------------------------------------------------------------------

TEST_F(CoreTest, BugAlertsKeepEveryFieldAndTolerateNulls) {
    Qo::bugAlertInternal("false && _DNGI(\"Unkonwn application type\")", "createAnonymousUser",
                         "Profiles.cpp", 41);
    // Null texts must arrive as empty strings, and the negative line unchanged. Building a
    // std::string straight from a null pointer would be undefined behaviour.
    Qo::bugAlertInternal(nullptr, nullptr, nullptr, -1);
    using Qo::standin::BugAlert;
    EXPECT_THAT(Qo::standin::bugAlerts(),
                ElementsAre(BugAlert{"false && _DNGI(\"Unkonwn application type\")",
                                     "createAnonymousUser", "Profiles.cpp", 41},
                            BugAlert{"", "", "", -1}));
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty()) << "an alert is not a log entry";
    Qo::standin::clearBugAlerts();
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
}

// ---- options ------------------------------------------------------------------------------------

TEST_F(CoreTest, TryGetReplacesTheValueOnlyForAnOptionThatIsSet) {
    // The same reference serves the whole test, so options set or erased later must show through
    // it without another get().
    const Qo::ApplicationOptions& options = Qo::ApplicationOptions::get();
    std::u16string value = u"before";
    EXPECT_FALSE(options.tryGet(u"applicationType", value));
    EXPECT_EQ(value, u"before");

    // An option set to an empty text still counts as set: tryGet answers true and overwrites
    // "before".
    Qo::standin::setOption(u"applicationType", u"");
    EXPECT_TRUE(options.tryGet(u"applicationType", value));
    EXPECT_EQ(value, u"");

    Qo::standin::setOption(u"applicationType", u"staging");
    EXPECT_TRUE(options.tryGet(u"applicationType", value));
    EXPECT_EQ(value, u"staging");
    EXPECT_FALSE(options.tryGet(u"ApplicationType", value)) << "names are case-sensitive";

    Qo::standin::eraseOption(u"applicationType");
    // A new marker, so that a tryGet writing back the erased "staging" would be noticed.
    value = u"kept";
    EXPECT_FALSE(options.tryGet(u"applicationType", value));
    EXPECT_EQ(value, u"kept");
}

// ---- option events ------------------------------------------------------------------------------

// Records what it receives; may act on the source from inside the callback.
class RecordingSite : public Qo::OptionEventSite {
public:
    std::vector<std::string> ids;  // "<no event>" / "<no option>" for the empty cases
    // Optional: left empty, the site only records.
    std::function<void()> onEvent;

    // The id is recorded before onEvent runs, so a site that unsubscribes itself in the callback
    // still counts the event in flight. The event is tested for null before its option is asked
    // for.
    void optionValueChanged(Qo::OptionEvent* event) override {
        if (event == nullptr) {
            ids.push_back("<no event>");
        } else if (event->option() == nullptr) {
            ids.push_back("<no option>");
        } else {
            ids.push_back(event->option()->id());
        }
        if (onEvent) {
            onEvent();
        }
    }
};

class OptionEventTest : public CoreTest {
protected:
    // One source serves the whole process, so a site left subscribed would still be there for the
    // next test.
    Qo::OptionEventSource& source = Qo::OptionEventSource::get();
};

TEST_F(OptionEventTest, DeliversEveryKindOfEventToEachSubscriberOnce) {
    RecordingSite first;
    RecordingSite second;
    RecordingSite outsider;
    source.subscribe(&first);
    source.subscribe(&second);
    source.subscribe(&first);  // a second subscription is the same one
    EXPECT_EQ(Qo::standin::subscriberCount(), 2u);

    Qo::standin::deliverOptionChanged("SSLVerifyPeerOptionId");
    Qo::standin::deliverOptionEvent(nullptr);
    // An event that exists but carries no option, as opposed to the null event delivered just
    // before.
    Qo::OptionEvent empty(nullptr);
    Qo::standin::deliverOptionEvent(&empty);

    const std::vector<std::string> expected{"SSLVerifyPeerOptionId", "<no event>", "<no option>"};
    EXPECT_EQ(first.ids, expected);
    EXPECT_EQ(second.ids, expected);
    EXPECT_THAT(outsider.ids, IsEmpty());

    source.unsubscribe(&first);
    source.unsubscribe(&first);  // harmless
    // Removing a site that never subscribed must leave the others alone: second still receives
    // "other" below.
    source.unsubscribe(&outsider);
    Qo::standin::deliverOptionChanged("other");
    EXPECT_EQ(first.ids.size(), 3u);
    EXPECT_EQ(second.ids.back(), "other");
    EXPECT_FALSE(Qo::standin::isSubscribed(&first));
    EXPECT_TRUE(Qo::standin::isSubscribed(&second));
    // The sites are locals, so second has to leave before it is destroyed.
    source.unsubscribe(&second);
}

// A site may leave, or remove another, while an event is being delivered; one that has left is
// not called again, not even for the event in flight.
TEST_F(OptionEventTest, UnsubscribingDuringDeliveryIsSafe) {
    struct Row {
        const char* name;
        int leaver;                      // which site unsubscribes in its callback
        int removed;                     // whom it unsubscribes
        std::vector<std::size_t> calls;  // events each of the three sites saw, after two events
    };
    // The counts rest on delivery in subscription order. When site 0 removes site 2 during the
    // first event, site 2 has not been reached yet and sees 0 events. When site 2 removes site 0,
    // that one already had the first event and ends at 1.
    const Row rows[] = {
        {"itself first", 0, 0, {1, 2, 2}},    {"itself in the middle", 1, 1, {2, 1, 2}},
        {"itself last", 2, 2, {2, 2, 1}},     {"a later site", 0, 2, {2, 2, 0}},
        {"an earlier site", 2, 0, {1, 2, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingSite sites[3];
        for (RecordingSite& site : sites) {
            source.subscribe(&site);
        }
        RecordingSite* removed = &sites[row.removed];
        // Where the leaver removes another site, this runs again on the second event and repeats
        // the unsubscribe, which must do nothing.
        sites[row.leaver].onEvent = [this, removed] { source.unsubscribe(removed); };
        Qo::standin::deliverOptionChanged("first");
        Qo::standin::deliverOptionChanged("second");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sites[i].ids.size(), row.calls[i]) << "site " << i;
        }
        EXPECT_FALSE(Qo::standin::isSubscribed(removed));
        // Includes the site already removed, so that no row needs its own cleanup. The count of 0
        // below shows that the next row starts without subscribers.
        for (RecordingSite& site : sites) {
            source.unsubscribe(&site);
        }
        EXPECT_EQ(Qo::standin::subscriberCount(), 0u);
    }
}

TEST_F(OptionEventTest, ASiteDestroyedWhileSubscribedIsDroppedAndCounted) {
    // Compared as a difference, so the check does not depend on what was counted earlier.
    const std::size_t before = Qo::standin::sitesDestroyedWhileSubscribed();
    RecordingSite survivor;
    source.subscribe(&survivor);
    {
        // Leaves its block while still subscribed. The source must drop it then, or the delivery
        // below would call a destroyed object.
        RecordingSite forgetful;
        source.subscribe(&forgetful);
    }
    {
        // The counterpart: a site that unsubscribes first adds nothing to the count, so the total
        // rises by 1 and not 2.
        RecordingSite tidy;
        source.subscribe(&tidy);
        source.unsubscribe(&tidy);
    }
    Qo::standin::deliverOptionChanged("id");
    EXPECT_EQ(survivor.ids, std::vector<std::string>{"id"});
    EXPECT_EQ(Qo::standin::subscriberCount(), 1u);
    EXPECT_EQ(Qo::standin::sitesDestroyedWhileSubscribed(), before + 1);
    source.unsubscribe(&survivor);
}

TEST_F(OptionEventTest, ResetClearsCapturesAndOptionsButKeepsSubscriptions) {
    RecordingSite site;
    // One of each kind of state is set up before the reset: a subscription, an option, a log entry
    // and an alert.
    source.subscribe(&site);
    Qo::standin::setOption(u"applicationType", u"dev");
    AppLogMgr::get().appLog(Qo::AppLogDetail, std::string("x"));
    Qo::bugAlertInternal("e", "f", "g", 1);

    Qo::standin::reset();

    std::u16string value;
    EXPECT_FALSE(Qo::ApplicationOptions::get().tryGet(u"applicationType", value));
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
    EXPECT_EQ(Qo::standin::logCount(), 0u);
    EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
    // The site is still alive and registered, so code that subscribed before a reset goes on
    // receiving events after it.
    EXPECT_TRUE(Qo::standin::isSubscribed(&site));
    source.unsubscribe(&site);
}

}  // namespace
