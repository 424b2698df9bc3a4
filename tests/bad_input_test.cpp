// What the library gives for input the world should not send but will: broken attribute documents,
// flag keys and log lines the SDK cannot take whole, proxy texts no one would type. Each row says
// what comes out; none may crash, leak an SDK result or fault the SDK's ownership rules.

#include <functional>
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

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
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

enum class Kind {
    Document,  // an attribute document, at start-up and at a user switch
    FlagKey,   // a flag key for every typed read
    LogLine,   // a line from the SDK, after a line of its own that it differs from
    Proxy,     // the host's proxy text, after a proxy of its own that it differs from
};

struct Row {
    const char* name = "";
    Kind kind = Kind::Document;
    std::function<std::string()> input;  // built lazily: some are large
    bool nullInput = false;              // the SDK hands the relay a null pointer instead
    // Document: too large to read twice in a quick suite; the switch reads documents the same way.
    bool startUpOnly = false;

    // Document: the user the client ends up with.
    std::string email;
    std::string country;
    json custom = nullptr;
    // FlagKey: the key the SDK sees.
    std::string sdkKey;
    // LogLine: what reaches the host log, sent once and then again.
    std::vector<std::string> logged;
    // Proxy: what the SDK's configuration ends up with.
    std::string proxy;
};

Row startUpOnlyRow(Row row) {
    row.startUpOnly = true;
    return row;
}

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

const std::string kBigLine = repeat("0123456789abcdef", 1024 * 1024 / 16);

Row base(const char* name, Kind kind, std::function<std::string()> input) {
    Row row;
    row.name = name;
    row.kind = kind;
    row.input = std::move(input);
    return row;
}

Row document(const char* name, std::function<std::string()> input, std::string email = "",
             std::string country = "", json custom = nullptr) {
    Row row = base(name, Kind::Document, std::move(input));
    row.email = std::move(email);
    row.country = std::move(country);
    row.custom = std::move(custom);
    return row;
}

Row flagKey(const char* name, std::function<std::string()> input, std::string sdkKey) {
    Row row = base(name, Kind::FlagKey, std::move(input));
    row.sdkKey = std::move(sdkKey);
    return row;
}

Row logLine(const char* name, std::function<std::string()> input, std::vector<std::string> logged,
            bool nullInput = false) {
    Row row = base(name, Kind::LogLine, std::move(input));
    row.logged = std::move(logged);
    row.nullInput = nullInput;
    return row;
}

Row proxy(const char* name, std::function<std::string()> input, std::string configured) {
    Row row = base(name, Kind::Proxy, std::move(input));
    row.proxy = std::move(configured);
    return row;
}

// As deep as the host's reader takes a document: the custom value within it still reaches the
// SDK whole.
constexpr std::size_t kDeepestCustom = 509;

const std::vector<Row> kRows = {
    // ---- attribute documents: broken ones set nothing, and the client starts all the same ----
    document("UnparsableDocument", [] { return std::string(R"([{"USER_EMAIL":)"); }),
    document("ObjectInsteadOfArray",
             [] { return std::string(R"({"USER_EMAIL":"a@example.com","COUNTRY":"DE"})"); }),
    document("ArrayNestedAMillionDeep",
             [] { return repeat("[", kMillion) + repeat("]", kMillion); }),
    document("ObjectNestedAMillionDeep",
             [] { return repeat(R"({"a":)", kMillion) + "1" + repeat("}", kMillion); }),
    document("CustomNestedAMillionDeep",
             [] {
                 return R"([{"COUNTRY":"DE"},{"custom":)" + repeat(R"({"a":)", kMillion) + "1" +
                        repeat("}", kMillion) + "}]";
             }),
    document(
        "CustomNestedAsDeepAsTheHostReads",
        [] {
            return R"([{"COUNTRY":"DE"},{"custom":{"deep":)" + repeat("[", kDeepestCustom) +
                   repeat("]", kDeepestCustom) + "}}]";
        },
        "", "DE",
        json{{"deep", json::parse(repeat("[", kDeepestCustom) + repeat("]", kDeepestCustom))}}),
    startUpOnlyRow(document(
        "FiftyMegabytes",
        [] {
            return R"([{"padding":")" + std::string(kFiftyMegabytes, 'p') +
                   R"("},{"USER_EMAIL":"after@example.com"}])";
        },
        "after@example.com")),
    document("InvalidUTF8",
             [] {
                 return std::string(
                     "[{\"USER_EMAIL\":\"\xff\xfe@example.com\"},{\"COUNTRY\":\"DE\"}]");
             }),
    document("RawNULInsideAText",
             [] { return bytes("[{\"USER_EMAIL\":\"a\0b\"},{\"COUNTRY\":\"DE\"}]"); }),
    document("RawNULAfterTheDocument", [] { return bytes("[{\"COUNTRY\":\"DE\"}]\0[]"); }),
    // Valid JSON: the SDK takes texts up to their first NUL.
    document(
        "EscapedNULInsideAText",
        [] { return std::string(R"([{"USER_EMAIL":"a\u0000b"},{"COUNTRY":"D\u0000E"}])"); }, "a",
        "D"),
    // ---- flag keys: the SDK sees them up to their first NUL ----
    flagKey(
        "FlagKeyWithEmbeddedNUL", [] { return bytes("flag\0tail"); }, "flag"),
    flagKey(
        "FlagKeyStartingWithNUL", [] { return bytes("\0flag"); }, ""),
    // ---- log lines: each is relayed once, its repeat dropped ----
    logLine("EmptyLogLine", [] { return std::string(); }, {"LaunchDarkly: "}),
    logLine(
        "NullLogLine", [] { return std::string(); }, {"LaunchDarkly: "}, true),
    logLine("MegabyteLogLine", [] { return kBigLine; }, {"LaunchDarkly: " + kBigLine}),
    logLine("LogLineWithEmbeddedNUL", [] { return bytes("seen\0unseen"); }, {"LaunchDarkly: seen"}),
    // ---- proxy texts: handed over as they are ----
    proxy(
        "EmptyProxy", [] { return std::string(); }, ""),
    proxy(
        "SixtyFourKilobyteProxy",
        [] { return "http://" + std::string(64 * 1024 - 12, 'p') + ":3128"; },
        "http://" + std::string(64 * 1024 - 12, 'p') + ":3128"),
    proxy(
        "ProxyWithControlCharacters",
        [] { return std::string("http://proxy\r\n\t\x01\x1b[0m\x7f:8080 "); },
        "http://proxy\r\n\t\x01\x1b[0m\x7f:8080 "),
    proxy(
        "ProxyWithEmbeddedNUL", [] { return bytes("http://a\0b:1"); }, "http://a"),
};

class BadInput : public qotest::HostTest, public ::testing::WithParamInterface<Row> {
protected:
    void TearDown() override {
        EXPECT_THAT(ldstandin::faults(), IsEmpty());
        EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
        for (const auto& entry : Qo::standin::logEntries()) {
            EXPECT_NE(entry.type, Qo::AppLogError) << entry;
        }
        EXPECT_THAT(Qo::standin::bugAlerts(), IsEmpty());
        qotest::HostTest::TearDown();
    }

    void expectUser(const char* phase, const std::string& key) {
        const Row& row = GetParam();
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

TEST_P(BadInput, GivesWhatTheRowSays) {
    const Row& row = GetParam();
    const std::string input = row.input();
    Qo::MonotonicSleep::setHook(
        [](std::int64_t seconds) { ADD_FAILURE() << "paused for " << seconds << " s"; });

    switch (row.kind) {
        case Kind::Document: {
            qotest::setApplicationType(u"dev");
            Qo::LDCSDKWrapper wrapper("bad-input-user", input, false);
            ASSERT_TRUE(wrapper.isLDClientReady());
            expectUser("start-up", "bad-input-user");
            if (row.startUpOnly) {
                wrapper.close();
                break;
            }
            EXPECT_TRUE(wrapper.resetNewUserContext("bad-input-user-2", input));
            expectUser("switch", "bad-input-user-2");
            wrapper.close();
            break;
        }
        case Kind::FlagKey: {
            ldstandin::setFlag(row.sdkKey, true);
            // What a lookup of the whole key would find.
            ldstandin::setFlag(input, false);
            auto wrapper = qotest::startedWrapper(u"dev");
            ldstandin::clearJournal();
            bool flag = false;
            int number = 7;
            double real = 7;
            std::string text = "before";
            Qo::JSONNode node;
            EXPECT_TRUE(wrapper->getBoolVariation(input, flag, false));
            EXPECT_TRUE(flag) << "the SDK was not asked for the key up to its NUL";
            EXPECT_TRUE(wrapper->isFlagEnabled(input, false));
            EXPECT_TRUE(wrapper->getIntVariation(input, number, 1));
            EXPECT_TRUE(wrapper->getDoubleVariation(input, real, 1.5));
            EXPECT_TRUE(wrapper->getStringVariation(input, text, "fallback"));
            EXPECT_TRUE(wrapper->getJSONVariation(input, node, "{}"));
            EXPECT_TRUE(wrapper->registerFlagListener(input, [](const char*, int) {}));
            // Every read reached the SDK with the key cut at its NUL, and with nothing else.
            const std::vector<ldstandin::Call> calls = ldstandin::journal();
            int withKey = 0;
            for (const auto& call : calls) {
                if (call.name.find("Variation") != std::string::npos ||
                    call.name == "LDClientRegisterFeatureFlagListener") {
                    ASSERT_GE(call.args.size(), 2u) << call;
                    EXPECT_EQ(call.args[1], qotest::quoted(row.sdkKey)) << call;
                    ++withKey;
                }
            }
            EXPECT_EQ(withKey, 7);
            wrapper->close();
            break;
        }
        case Kind::LogLine: {
            auto wrapper = qotest::startedWrapper(u"dev");
            ldstandin::emitLog(4, "the line before");
            Qo::standin::clearLog();
            const char* text = row.nullInput ? nullptr : input.c_str();
            ldstandin::emitLog(4, text);
            ldstandin::emitLog(4, text);  // a repeat: dropped, and no throttle phrase in it
            std::vector<std::string> logged;
            for (const auto& entry : Qo::standin::logEntries()) {
                EXPECT_EQ(entry.type, Qo::AppLogDetail);
                EXPECT_FALSE(entry.wide);
                logged.push_back(entry.text);
            }
            EXPECT_EQ(logged, row.logged);
            wrapper->close();
            break;
        }
        case Kind::Proxy: {
            Qo::standin::setProxyServer("http://before.example.com:3128");
            auto wrapper = qotest::startedWrapper(u"dev");
            Qo::standin::setProxyServer(input);
            EXPECT_TRUE(wrapper->updateLDConfigProxyURI());
            const auto config = ldstandin::configView(ldstandin::lastConfig());
            ASSERT_TRUE(config.has_value());
            EXPECT_EQ(config->proxy, row.proxy);
            // Asked again with the same text, the SDK is left alone.
            ldstandin::clearJournal();
            EXPECT_TRUE(wrapper->updateLDConfigProxyURI());
            EXPECT_THAT(qotest::callsNamed("LDConfigSetProxyURI"), IsEmpty());
            wrapper->close();
            break;
        }
    }
    Qo::MonotonicSleep::setHook({});
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
