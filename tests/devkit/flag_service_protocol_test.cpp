// The flag service's decisions that no loopback test can reach: which peers the admin API
// answers (every loopback test's peer is loopback), and how keys, entity tags and log lines are
// read.

#include <string>

#include <gtest/gtest.h>

#include "Access.h"
#include "EntityTag.h"
#include "RequestTarget.h"

namespace {

using flagservice::ClientKeys;

TEST(FlagServiceProtocol, OnlyLoopbackPeersReachTheAdminApi) {
    struct Case {
        const char* address;
        bool loopback;
    };
    // Addresses as a peer's would read; nothing is sent to any of them. The remote ones are from
    // the ranges set aside for documentation, and the unspecified address is never a peer's.
    const Case cases[] = {
        {"127.0.0.1", true},  {"127.255.3.9", true},
        {"::1", true},        {"::ffff:127.0.0.1", true},
        {"192.0.2.1", false}, {"198.51.100.20", false},
        {"0.0.0.0", false},   {"::ffff:203.0.113.3", false},
        {"fe80::1", false},   {"::", false},
        {"", false},          {"localhost", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flagservice::isLoopback(c.address), c.loopback) << c.address;
}

TEST(FlagServiceProtocol, BearerTokensMatchAConfiguredKeyExactly) {
    ClientKeys keys({"alpha-key", "beta-key"});
    struct Case {
        const char* authorization;
        bool accepted;
    };
    const Case cases[] = {
        {"Bearer alpha-key", true},
        {"Bearer beta-key", true},
        {"BEARER beta-key", true},
        {"  Bearer alpha-key ", true},
        {"Bearer  alpha-key", true},
        {"Bearer alpha-ke", false},
        {"Bearer alpha-keyy", false},
        {"Bearer ALPHA-KEY", false},
        {"Bearer", false},
        {"Bearer ", false},
        {"Bearealpha-key", false},
        {"Basic alpha-key", false},
        {"alpha-key", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys.accepts(c.authorization), c.accepted) << c.authorization;
    EXPECT_FALSE(keys.acceptsAll());

    ClientKeys none({});
    EXPECT_TRUE(none.acceptsAll());
    EXPECT_TRUE(none.accepts(""));
    EXPECT_TRUE(none.accepts("Bearer anything"));
}

TEST(FlagServiceProtocol, IfNoneMatchNamesATagInAnyOfItsForms) {
    const std::string tag = flagservice::entityTag("{\"flags\":[]}");
    ASSERT_EQ(tag.front(), '"');
    ASSERT_EQ(tag.back(), '"');
    EXPECT_EQ(flagservice::entityTag("{\"flags\":[]}"), tag);
    EXPECT_NE(flagservice::entityTag("{\"flags\":[1]}"), tag);
    std::string bare = tag.substr(1, tag.size() - 2);
    struct Case {
        std::string header;
        bool hits;
    };
    const Case cases[] = {
        {tag, true},
        {"W/" + tag, true},
        {bare, true},
        {"\"a\", " + tag + ", \"b\"", true},
        {"*", true},
        {"\"a\",\"b\"", false},
        {"", false},
        {"\"\"", false},
        {"W/\"" + bare.substr(1) + "\"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flagservice::noneMatchHits(c.header, tag), c.hits) << c.header;
}

TEST(FlagServiceProtocol, LogLinesShowThePathAloneWithOddBytesEscaped) {
    struct Case {
        std::string target;
        const char* logged;
    };
    const Case cases[] = {
        {"/ofrep/v1/evaluate/flags", "/ofrep/v1/evaluate/flags"},
        {"/ofrep/v1/events?since=3&token=secret", "/ofrep/v1/events"},
        {"/admin/flags/a b", "/admin/flags/a%20b"},
        {std::string("/x\r\nFORGED 200\x7f\xc3\xa9"), "/x%0D%0AFORGED%20200%7F%C3%A9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flagservice::loggablePath(c.target), c.logged);
}

}  // namespace
