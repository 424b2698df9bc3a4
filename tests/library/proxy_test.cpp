// The configuration's proxy: handed over only when the host's choice changed.

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Host.h"

namespace {

using qotest::call;
using qotest::HostTest;
using qotest::quoted;
using qotest::resultOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class ProxyTest : public HostTest {};

TEST_F(ProxyTest, WithoutAConfigurationTheHostIsNotAsked) {
    auto wrapper = qotest::idleWrapper();
    Qo::standin::setProxyServer("http://proxy.test:3128");

    EXPECT_FALSE(wrapper->updateLDConfigProxyURI());

    EXPECT_THAT(Qo::standin::proxyQueries(), IsEmpty());
    EXPECT_THAT(ldstandin::journal(), IsEmpty());
}

TEST_F(ProxyTest, TheStartGivesTheHostsProxyBeforeTheClientStarts) {
    Qo::standin::setProxyServer("http://proxy.test:3128");
    auto wrapper = qotest::startedWrapper();

    const std::string config = resultOf("LDConfigNew");
    EXPECT_THAT(
        qotest::callsNamed("LDConfigSetProxyURI"),
        ElementsAre(call("LDConfigSetProxyURI", {config, quoted("http://proxy.test:3128")})));
    const int proxy = qotest::indexOf("LDConfigSetProxyURI");
    EXPECT_GT(proxy, qotest::indexOf("LDUserSetAnonymous"));
    EXPECT_LT(proxy, qotest::indexOf("LDSetClientStatusCallback"));
    EXPECT_THAT(Qo::standin::proxyQueries(), ElementsAre(qotest::streamingEndpointURL()));
    EXPECT_EQ(ldstandin::configView(ldstandin::lastConfig())->proxy, "http://proxy.test:3128");
}

struct SequenceRow {
    const char* name;
    std::vector<std::string> answers;  // the host's proxy at each call, after a start with none
    std::vector<std::string> handedOver;
};

void PrintTo(const SequenceRow& row, std::ostream* out) {
    *out << row.name;
}

class ProxySequenceTest : public HostTest, public ::testing::WithParamInterface<SequenceRow> {};

TEST_P(ProxySequenceTest, HandsOverOnlyChanges) {
    auto wrapper = qotest::startedWrapper();
    const std::string config = resultOf("LDConfigNew");
    ldstandin::clearJournal();

    for (const std::string& answer : GetParam().answers) {
        Qo::standin::setProxyServer(answer);
        EXPECT_TRUE(wrapper->updateLDConfigProxyURI());
    }

    std::vector<ldstandin::Call> expected;
    for (const std::string& proxy : GetParam().handedOver) {
        expected.push_back(call("LDConfigSetProxyURI", {config, quoted(proxy)}));
    }
    EXPECT_THAT(ldstandin::journal(), ElementsAreArray(expected));
    // Asked at every call, the start included.
    EXPECT_EQ(Qo::standin::proxyQueries().size(), GetParam().answers.size() + 1);
}

const std::string kP = "http://proxy-p.test:8080";
const std::string kQ = "http://proxy-q.test:8080";

INSTANTIATE_TEST_SUITE_P(
    Sequences, ProxySequenceTest,
    ::testing::Values(SequenceRow{"EmptyFirst", {""}, {}}, SequenceRow{"PThenP", {kP, kP}, {kP}},
                      SequenceRow{"PThenEmpty", {kP, ""}, {kP, ""}},
                      SequenceRow{"PThenEmptyTwice", {kP, "", ""}, {kP, ""}},
                      SequenceRow{"PThenQThenP", {kP, kQ, kP}, {kP, kQ, kP}},
                      SequenceRow{"TextPassedUnchanged",
                                  {" socks5://user:pw@proxy.test:1080/ "},
                                  {" socks5://user:pw@proxy.test:1080/ "}},
                      // Texts that differ in one bit of one byte, or by a trailing byte.
                      SequenceRow{"NearlyEqualTexts",
                                  {"http://a.test", "http://b.test", "http://a.test/"},
                                  {"http://a.test", "http://b.test", "http://a.test/"}},
                      SequenceRow{"BytesAboveSevenBits",
                                  {"http://pr\xc3\xb6xy.test", "http://pr\xc3\xb7xy.test"},
                                  {"http://pr\xc3\xb6xy.test", "http://pr\xc3\xb7xy.test"}}),
    [](const auto& row) { return std::string(row.param.name); });

// A new configuration starts without a proxy, so it must get the host's even when the old one had
// the same.
TEST_F(ProxyTest, ANewConfigurationGetsTheProxyAgain) {
    Qo::standin::setProxyServer(kP);
    auto first = qotest::startedWrapper();
    first->close();
    ldstandin::clearJournal();

    auto second = qotest::startedWrapper();

    const std::string config = resultOf("LDConfigNew");
    EXPECT_THAT(qotest::callsNamed("LDConfigSetProxyURI"),
                ElementsAre(call("LDConfigSetProxyURI", {config, quoted(kP)})));
    EXPECT_EQ(ldstandin::configView(ldstandin::lastConfig())->proxy, kP);
}

TEST_F(ProxyTest, ANewConfigurationWithoutAProxyIsLeftAlone) {
    Qo::standin::setProxyServer(kP);
    auto first = qotest::startedWrapper();
    first->close();
    Qo::standin::setProxyServer("");
    ldstandin::clearJournal();

    auto second = qotest::startedWrapper();

    EXPECT_THAT(qotest::callsNamed("LDConfigSetProxyURI"), IsEmpty());
}

// Callers on many threads: afterwards the SDK holds the proxy the last call saw, whatever the
// interleaving was. Were compare, store and hand-over not one step, a call could store one hash
// while another's proxy reached the SDK, and the final call would be skipped as no change.
TEST_F(ProxyTest, ConcurrentCallersLeaveTheSdkWithTheLastProxy) {
    auto wrapper = qotest::startedWrapper();
    ldstandin::setJournaling(false);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrapper, t] {
            for (int i = 0; i < 200; ++i) {
                Qo::standin::setProxyServer(i % 2 == 0 ? kP : kQ + std::to_string(t));
                wrapper->updateLDConfigProxyURI();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& last : {kP, kQ, kP}) {
        Qo::standin::setProxyServer(last);
        EXPECT_TRUE(wrapper->updateLDConfigProxyURI());
        EXPECT_EQ(ldstandin::configView(ldstandin::lastConfig())->proxy, last);
    }
    ldstandin::setJournaling(true);
}

}  // namespace
