// qo-flag-service for clients that are not on its own address: pages on other origins (the CORS
// answers, the change stream's credential in its URL, which is all an EventSource can send) and
// clients behind a proxy (the stream named as a path on the origin they reached).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <nlohmann/json.hpp>

#include "support/FlagService.h"
#include "support/HttpClient.h"

namespace {

using nlohmann::json;
using qotest::FlagService;
using qotest::httpRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kData = R"({"flags": {"ratio": {"value": 2.5}}})";
const std::string kKey = "browser-test-key-77c1";
const std::string kBearer = "Authorization: Bearer " + kKey;
const std::string kPage = "http://127.0.0.1:4173";
const std::string kContext = R"({"context": {"targetingKey": "alice"}})";

// The status line and the header of an answer that may never end (a change stream's), read off a
// raw connection; a field that is not there reads as "".
struct Head {
    int status = 0;
    boost::beast::http::fields fields;
    std::string field(const std::string& name) const { return std::string(fields[name]); }
};

Head headOf(int port, const std::string& request) {
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    net::write(socket, net::buffer(request));
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    Head head;
    if (ec)
        return head;
    head.status = static_cast<int>(parser.get().result_int());
    head.fields = parser.get().base();
    return head;
}

std::string get(const std::string& target, const std::vector<std::string>& headers) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& header : headers)
        request += header + "\r\n";
    return request + "\r\n";
}

std::string requestUriOf(const qotest::HttpResponse& bulk) {
    json body = json::parse(bulk.body, nullptr, false);
    return body["eventStreams"][0]["endpoint"].value("requestUri", "");
}

// What a page may read depends on its origin and the service's --cors-origin; the admin API is
// never open to a page, and without the option nothing changes for anyone.
TEST(FlagServiceBrowsers, CorsAnswersGoToTheConfiguredOriginsOnTheOfrepRoutesAlone) {
    enum class Allows { Nobody, ThePage, Anyone };
    struct Case {
        const char* name;
        Allows config;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        int status;
        std::string allowOrigin;  // "" for none
    };
    const std::string origin = "Origin: " + kPage;
    const std::string elsewhere = "Origin: http://127.0.0.1:5999";
    const std::string preflight = "Access-Control-Request-Method: POST";
    const std::string bulk = "/ofrep/v1/evaluate/flags";
    const Case cases[] = {
        {"the page's evaluation", Allows::ThePage, "POST", bulk, {origin, kBearer}, 200, kPage},
        {"the page's refused evaluation", Allows::ThePage, "POST", bulk, {origin}, 401, kPage},
        {"the page's preflight, without a key",
         Allows::ThePage,
         "OPTIONS",
         bulk,
         {origin, preflight},
         204,
         kPage},
        {"the page's preflight for one flag",
         Allows::ThePage,
         "OPTIONS",
         bulk + "/ratio",
         {origin, preflight},
         204,
         kPage},
        {"another page's evaluation", Allows::ThePage, "POST", bulk, {elsewhere, kBearer}, 200, ""},
        {"another page's preflight",
         Allows::ThePage,
         "OPTIONS",
         bulk,
         {elsewhere, preflight},
         401,
         ""},
        {"an OPTIONS that is no preflight",
         Allows::ThePage,
         "OPTIONS",
         bulk,
         {origin, kBearer},
         405,
         kPage},
        // The admin API answers no page but the service's own console: a page of another origin
        // is refused whatever it sends, a form's plain post included.
        {"the page's preflight for the admin API",
         Allows::ThePage,
         "OPTIONS",
         "/admin/flags/ratio",
         {origin, "Access-Control-Request-Method: PUT"},
         403,
         ""},
        {"the page's admin change",
         Allows::ThePage,
         "PUT",
         "/admin/flags/ratio",
         {origin},
         403,
         ""},
        {"any page's evaluation", Allows::Anyone, "POST", bulk, {elsewhere, kBearer}, 200, "*"},
        {"any page's preflight", Allows::Anyone, "OPTIONS", bulk, {elsewhere, preflight}, 204, "*"},
        {"without the option, an evaluation",
         Allows::Nobody,
         "POST",
         bulk,
         {origin, kBearer},
         200,
         ""},
        {"without the option, a preflight",
         Allows::Nobody,
         "OPTIONS",
         bulk,
         {origin, preflight},
         401,
         ""},
    };
    qotest::TempDir dir;
    std::string data = dir.write("flags.json", kData);
    std::map<Allows, std::unique_ptr<FlagService>> services;
    for (auto [allows, args] : {std::pair{Allows::Nobody, std::vector<std::string>{}},
                                {Allows::ThePage, {"--cors-origin", kPage}},
                                {Allows::Anyone, {"--cors-origin", "*"}}}) {
        services[allows] = std::make_unique<FlagService>(
            FlagService::Config().data(data).clientKey(kKey).args(args));
        ASSERT_TRUE(services[allows]->running()) << services[allows]->log();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FlagService& service = *services[c.config];
        auto response = httpRequest({c.method, service.url() + c.path,
                                     c.method == "PUT" ? "3" : kContext, c.headers, "", 30000});
        EXPECT_EQ(response.status, c.status) << response.body;
        EXPECT_EQ(response.header("access-control-allow-origin"), c.allowOrigin);
        bool varies = c.config == Allows::ThePage && c.path.rfind("/ofrep/", 0) == 0;
        EXPECT_EQ(response.header("vary"), varies ? "Origin" : "");
        EXPECT_EQ(response.header("access-control-expose-headers"),
                  c.allowOrigin.empty() ? "" : "ETag, Retry-After");
        bool answeredPreflight = c.status == 204;
        EXPECT_EQ(response.header("access-control-allow-methods"),
                  answeredPreflight ? "GET, POST, OPTIONS" : "");
        EXPECT_EQ(response.header("access-control-allow-headers"),
                  answeredPreflight ? "Authorization, X-API-Key, Content-Type, If-None-Match" : "");
        EXPECT_EQ(response.header("access-control-max-age").empty(), !answeredPreflight);
    }

    // The change stream is read across origins too.
    const FlagService& page = *services[Allows::ThePage];
    Head stream = headOf(page.port(), get("/ofrep/v1/events", {"Origin: " + kPage, kBearer}));
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.field("content-type"), "text/event-stream");
    EXPECT_EQ(stream.field("access-control-allow-origin"), kPage);
    EXPECT_EQ(headOf(page.port(), get("/ofrep/v1/events", {elsewhere, kBearer}))
                  .field("access-control-allow-origin"),
              "");
    for (auto& [allows, service] : services)
        EXPECT_EQ(service->stop(), 0) << service->log();
}

// A page's EventSource sends no header: a keyed service names the stream with a token of its own,
// which opens that stream and nothing else, and is never written to the log.
TEST(FlagServiceBrowsers, TheStreamOfAKeyedServiceOpensWithTheTokenItsAnswerNames) {
    qotest::TempDir dir;
    FlagService service(FlagService::Config().data(dir.write("flags.json", kData)).clientKey(kKey));
    ASSERT_TRUE(service.running()) << service.log();
    auto bulk = qotest::httpPost(service.url() + "/ofrep/v1/evaluate/flags", kContext, {kBearer});
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    const std::string named = requestUriOf(bulk);
    ASSERT_THAT(named, StartsWith("/ofrep/v1/events?since=1&token="));
    const std::string token = named.substr(named.find("token=") + 6);
    ASSERT_THAT(token, Not(HasSubstr(kKey)));
    std::string tampered = token;
    tampered.back() = tampered.back() == 'a' ? 'b' : 'a';

    struct Case {
        const char* name;
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"the URL the answer named", named, {}, 200},
        {"its token without the version", "/ofrep/v1/events?token=" + token, {}, 200},
        {"a tampered token", "/ofrep/v1/events?token=" + tampered, {}, 401},
        {"the client key as the token", "/ofrep/v1/events?token=" + kKey, {}, 401},
        {"no token", "/ofrep/v1/events?since=1", {}, 401},
        {"the key in its header", "/ofrep/v1/events", {kBearer}, 200},
        {"the key in X-API-Key beside a tampered token",
         "/ofrep/v1/events?token=" + tampered,
         {"X-API-Key: " + kKey},
         200},
        {"the token on an evaluation", "/ofrep/v1/evaluate/flags/ratio?token=" + token, {}, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target.rfind("/ofrep/v1/events", 0) == 0) {
            EXPECT_EQ(headOf(service.port(), get(c.target, c.headers)).status, c.status);
        } else {
            auto response =
                httpRequest({"POST", service.url() + c.target, kContext, c.headers, "", 30000});
            EXPECT_EQ(response.status, c.status) << response.body;
        }
    }

    // The same answer keeps its tag while its token stays: a poller still gets 304.
    auto again = qotest::httpPost(service.url() + "/ofrep/v1/evaluate/flags", kContext,
                                  {kBearer, "If-None-Match: " + bulk.header("etag")});
    EXPECT_TRUE(again.status == 304 || requestUriOf(again) != named) << again.status;

    EXPECT_EQ(service.stop(), 0);
    EXPECT_THAT(service.log(), HasSubstr("GET /ofrep/v1/events 200 stream"));
    EXPECT_THAT(service.log(), Not(HasSubstr(token.substr(token.find('.') + 1))));
    EXPECT_THAT(service.log(), Not(HasSubstr(kKey)));
}

// The stream is named as a path on the origin the client reached, so a client through a forwarded
// port or a proxy opens it the same way; a proxy that serves the service under a path says so in
// X-Forwarded-Prefix, and only a plain path is taken from it.
TEST(FlagServiceBrowsers, TheStreamIsNamedOnTheClientsOwnOriginUnderAForwardedPrefix) {
    qotest::TempDir dir;
    FlagService service(FlagService::Config().data(dir.write("flags.json", kData)));
    ASSERT_TRUE(service.running()) << service.log();
    struct Case {
        const char* prefix;  // nullptr: no X-Forwarded-Prefix
        const char* named;
    };
    const Case cases[] = {
        {nullptr, "/ofrep/v1/events?since=1"},
        {"/flags", "/flags/ofrep/v1/events?since=1"},
        {"/flags/", "/flags/ofrep/v1/events?since=1"},
        {"/a/b-c_d.e~f", "/a/b-c_d.e~f/ofrep/v1/events?since=1"},
        {"//elsewhere.test", "/ofrep/v1/events?since=1"},
        {"flags", "/ofrep/v1/events?since=1"},
        {"/flags/../admin", "/ofrep/v1/events?since=1"},
        {"/flags?x=1", "/ofrep/v1/events?since=1"},
        {"/fl%2fags", "/ofrep/v1/events?since=1"},
        {"https://elsewhere.test/flags", "/ofrep/v1/events?since=1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        if (c.prefix)
            headers.push_back(std::string("X-Forwarded-Prefix: ") + c.prefix);
        auto bulk = qotest::httpPost(service.url() + "/ofrep/v1/evaluate/flags", kContext, headers);
        ASSERT_EQ(bulk.status, 200) << bulk.body;
        EXPECT_EQ(requestUriOf(bulk), c.named) << (c.prefix ? c.prefix : "no prefix");
    }
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
