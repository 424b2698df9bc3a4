// What the library gives for input the world should not send but will: broken attribute documents,
// flag keys and log lines the SDK cannot take whole, proxy texts no one would type. Each kind of
// input has a table of its own, whose rows say what comes out; none may crash, leak an SDK result,
// fault the SDK's ownership rules, log an error, raise an alert or pause a thread.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/JSONNode.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

#include "support/Host.h"
#include "support/RelayedLog.h"

namespace {

using nlohmann::json;
using ::testing::IsEmpty;

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A literal with its NULs, all of it but the terminating one.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

constexpr std::size_t kMillion = 1000 * 1000;
constexpr std::size_t kFiftyMegabytes = 50 * 1024 * 1024;

// Inputs are built lazily, when their row runs: some are large.
using Input = std::function<std::string()>;

// What every kind of bad input must leave behind: the SDK's rules kept and nothing handed out
// left unfreed, no error in the host log, no bug alert, and no thread paused.
class BadInputTest : public qotest::HostTest {
protected:
    void SetUp() override {
        qotest::HostTest::SetUp();
        Qo::MonotonicSleep::setHook(
            [](std::int64_t seconds) { ADD_FAILURE() << "paused for " << seconds << " s"; });
    }

    void TearDown() override {
        Qo::MonotonicSleep::setHook({});
        EXPECT_THAT(ldstandin::faults(), IsEmpty());
        EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
        for (const auto& entry : Qo::standin::logEntries()) {
            EXPECT_NE(entry.type, Qo::AppLogError) << entry;
        }
        EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
        qotest::HostTest::TearDown();
    }
};

template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& row) {
    return std::string(row.param.name);
}

// ---- attribute documents: broken ones set nothing, and the client starts all the same ----------

struct DocumentRow {
    const char* name;
    Input document;
    // The user the client ends up with.
    std::string email{};
    std::string country{};
    json custom = nullptr;  // null: not compared
    // Too large to read twice in a quick suite; the switch reads documents the same way.
    bool startUpOnly = false;
};

void PrintTo(const DocumentRow& row, std::ostream* out) {
    *out << row.name;
}

// As deep as the host's reader takes a document: the custom value within it still reaches the
// SDK whole.
constexpr std::size_t kDeepestCustom = 509;

const DocumentRow kDocumentRows[] = {
    {"UnparsableDocument", [] { return std::string(R"([{"USER_EMAIL":)"); }},
    {"ObjectInsteadOfArray",
     [] { return std::string(R"({"USER_EMAIL":"a@example.com","COUNTRY":"DE"})"); }},
    {"ArrayNestedAMillionDeep", [] { return repeat("[", kMillion) + repeat("]", kMillion); }},
    {"ObjectNestedAMillionDeep",
     [] { return repeat(R"({"a":)", kMillion) + "1" + repeat("}", kMillion); }},
    {"CustomNestedAMillionDeep",
     [] {
         return R"([{"COUNTRY":"DE"},{"custom":)" + repeat(R"({"a":)", kMillion) + "1" +
                repeat("}", kMillion) + "}]";
     }},
    {"CustomNestedAsDeepAsTheHostReads",
     [] {
         return R"([{"COUNTRY":"DE"},{"custom":{"deep":)" + repeat("[", kDeepestCustom) +
                repeat("]", kDeepestCustom) + "}}]";
     },
     "", "DE",
     json{{"deep", json::parse(repeat("[", kDeepestCustom) + repeat("]", kDeepestCustom))}}},
    {"FiftyMegabytes",
     [] {
         return R"([{"padding":")" + std::string(kFiftyMegabytes, 'p') +
                R"("},{"USER_EMAIL":"after@example.com"}])";
     },
     "after@example.com", "", nullptr, true},
    {"InvalidUTF8",
     [] {
         return std::string("[{\"USER_EMAIL\":\"\xff\xfe@example.com\"},{\"COUNTRY\":\"DE\"}]");
     }},
    {"RawNULInsideAText", [] { return bytes("[{\"USER_EMAIL\":\"a\0b\"},{\"COUNTRY\":\"DE\"}]"); }},
    {"RawNULAfterTheDocument", [] { return bytes("[{\"COUNTRY\":\"DE\"}]\0[]"); }},
    // Valid JSON: the SDK takes texts up to their first NUL.
    {"EscapedNULInsideAText",
     [] { return std::string(R"([{"USER_EMAIL":"a\u0000b"},{"COUNTRY":"D\u0000E"}])"); }, "a", "D"},
};

class BadDocument : public BadInputTest, public ::testing::WithParamInterface<DocumentRow> {
protected:
    void expectUser(const char* phase, const std::string& key) {
        const DocumentRow& row = GetParam();
        const auto user = ldstandin::clientUser(ldstandin::lastClient());
        ASSERT_TRUE(user.has_value()) << phase;
        EXPECT_EQ(user->key, key) << phase;
        EXPECT_EQ(user->email, row.email) << phase;
        EXPECT_EQ(user->country, row.country) << phase;
        EXPECT_THAT(user->privateAttributes, IsEmpty()) << phase;
        if (!row.custom.is_null()) {
            EXPECT_EQ(user->custom, row.custom) << phase;
        }
    }
};

TEST_P(BadDocument, SetsWhatItCanAtStartUpAndAtASwitch) {
    const DocumentRow& row = GetParam();
    const std::string document = row.document();
    qotest::setApplicationType(u"dev");

    Qo::LDCSDKWrapper wrapper("bad-input-user", document, false);
    ASSERT_TRUE(wrapper.isLDClientReady());
    expectUser("start-up", "bad-input-user");
    if (!row.startUpOnly) {
        EXPECT_TRUE(wrapper.resetNewUserContext("bad-input-user-2", document));
        expectUser("switch", "bad-input-user-2");
    }
    wrapper.close();
}

INSTANTIATE_TEST_SUITE_P(Documents, BadDocument, ::testing::ValuesIn(kDocumentRows),
                         rowName<DocumentRow>);

// ---- flag keys: the SDK sees them up to their first NUL ----------------------------------------

struct FlagKeyRow {
    const char* name;
    Input key;
    std::string sdkKey;  // the key the SDK sees
};

void PrintTo(const FlagKeyRow& row, std::ostream* out) {
    *out << row.name;
}

const FlagKeyRow kFlagKeyRows[] = {
    {"FlagKeyWithEmbeddedNUL", [] { return bytes("flag\0tail"); }, "flag"},
    {"FlagKeyStartingWithNUL", [] { return bytes("\0flag"); }, ""},
};

class BadFlagKey : public BadInputTest, public ::testing::WithParamInterface<FlagKeyRow> {};

TEST_P(BadFlagKey, EveryReadAsksTheSDKForTheKeyUpToItsNUL) {
    const FlagKeyRow& row = GetParam();
    const std::string key = row.key();
    ldstandin::setFlag(row.sdkKey, true);
    // What a lookup of the whole key would find.
    ldstandin::setFlag(key, false);
    auto wrapper = qotest::startedWrapper(u"dev");
    ldstandin::clearJournal();

    bool flag = false;
    int number = 7;
    double real = 7;
    std::string text = "before";
    Qo::JSONNode node;
    EXPECT_TRUE(wrapper->getBoolVariation(key, flag, false));
    EXPECT_TRUE(flag) << "the SDK was not asked for the key up to its NUL";
    EXPECT_TRUE(wrapper->isFlagEnabled(key, false));
    EXPECT_TRUE(wrapper->getIntVariation(key, number, 1));
    EXPECT_TRUE(wrapper->getDoubleVariation(key, real, 1.5));
    EXPECT_TRUE(wrapper->getStringVariation(key, text, "fallback"));
    EXPECT_TRUE(wrapper->getJSONVariation(key, node, "{}"));
    EXPECT_TRUE(wrapper->registerFlagListener(key, [](const char*, int) {}));

    // Every read reached the SDK with the key cut at its NUL, and with nothing else.
    int withKey = 0;
    for (const auto& call : ldstandin::journal()) {
        if (call.name.find("Variation") != std::string::npos ||
            call.name == "LDClientRegisterFeatureFlagListener") {
            ASSERT_GE(call.args.size(), 2u) << call;
            EXPECT_EQ(call.args[1], qotest::quoted(row.sdkKey)) << call;
            ++withKey;
        }
    }
    EXPECT_EQ(withKey, 7);
    wrapper->close();
}

INSTANTIATE_TEST_SUITE_P(FlagKeys, BadFlagKey, ::testing::ValuesIn(kFlagKeyRows),
                         rowName<FlagKeyRow>);

// ---- log lines: each is relayed once, its repeat dropped ---------------------------------------

struct LogLineRow {
    const char* name;
    Input line;
    bool nullLine;        // the SDK hands the relay a null pointer instead
    std::string relayed;  // what reaches the host log, after the prefix
};

void PrintTo(const LogLineRow& row, std::ostream* out) {
    *out << row.name;
}

const std::string kBigLine = repeat("0123456789abcdef", 1024 * 1024 / 16);

const LogLineRow kLogLineRows[] = {
    {"EmptyLogLine", [] { return std::string(); }, false, ""},
    {"NullLogLine", [] { return std::string(); }, true, ""},
    {"MegabyteLogLine", [] { return kBigLine; }, false, kBigLine},
    {"LogLineWithEmbeddedNUL", [] { return bytes("seen\0unseen"); }, false, "seen"},
};

class BadLogLine : public BadInputTest, public ::testing::WithParamInterface<LogLineRow> {};

TEST_P(BadLogLine, IsRelayedOnceAndItsRepeatDropped) {
    const LogLineRow& row = GetParam();
    const std::string line = row.line();
    auto wrapper = qotest::startedWrapper(u"dev");
    // A line of its own first, that the bad one differs from.
    ldstandin::emitLog(4, "the line before");
    Qo::standin::clearLog();

    const char* text = row.nullLine ? nullptr : line.c_str();
    ldstandin::emitLog(4, text);
    ldstandin::emitLog(4, text);  // a repeat: dropped, and no throttle phrase in it

    EXPECT_THAT(Qo::standin::logEntries(),
                ::testing::ElementsAre(qotest::relayed(Qo::AppLogDetail, row.relayed)));
    wrapper->close();
}

INSTANTIATE_TEST_SUITE_P(LogLines, BadLogLine, ::testing::ValuesIn(kLogLineRows),
                         rowName<LogLineRow>);

// ---- proxy texts: handed over as they are ------------------------------------------------------

struct ProxyRow {
    const char* name;
    Input proxy;
    std::string configured;  // what the SDK's configuration ends up with
};

void PrintTo(const ProxyRow& row, std::ostream* out) {
    *out << row.name;
}

const ProxyRow kProxyRows[] = {
    {"EmptyProxy", [] { return std::string(); }, ""},
    {"SixtyFourKilobyteProxy",
     [] { return "http://" + std::string(64 * 1024 - 12, 'p') + ":3128"; },
     "http://" + std::string(64 * 1024 - 12, 'p') + ":3128"},
    {"ProxyWithControlCharacters",
     [] { return std::string("http://proxy\r\n\t\x01\x1b[0m\x7f:8080 "); },
     "http://proxy\r\n\t\x01\x1b[0m\x7f:8080 "},
    {"ProxyWithEmbeddedNUL", [] { return bytes("http://a\0b:1"); }, "http://a"},
};

class BadProxy : public BadInputTest, public ::testing::WithParamInterface<ProxyRow> {};

TEST_P(BadProxy, IsHandedOverAsItIsAndOnlyOnce) {
    const ProxyRow& row = GetParam();
    // A proxy of its own first, that the bad one differs from.
    Qo::standin::setProxyServer("http://before.example.com:3128");
    auto wrapper = qotest::startedWrapper(u"dev");

    Qo::standin::setProxyServer(row.proxy());
    EXPECT_TRUE(wrapper->updateLDConfigProxyURI());
    const auto config = ldstandin::configView(ldstandin::lastConfig());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->proxy, row.configured);
    // Asked again with the same text, the SDK is left alone.
    ldstandin::clearJournal();
    EXPECT_TRUE(wrapper->updateLDConfigProxyURI());
    EXPECT_THAT(qotest::callsNamed("LDConfigSetProxyURI"), IsEmpty());
    wrapper->close();
}

INSTANTIATE_TEST_SUITE_P(Proxies, BadProxy, ::testing::ValuesIn(kProxyRows), rowName<ProxyRow>);

}  // namespace
