// qo-flag-service at the end of its descriptors, run under a low RLIMIT_NOFILE: clients that give
// up on held requests, more clients than descriptors during an outage, and the log while it
// cannot accept. Whatever the clients do, the admin request that ends the outage gets through.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/FlagService.h"
#include "support/HttpClient.h"
#include "support/ServiceLog.h"

namespace {

using qotest::ChildProcess;
using qotest::FlagService;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kDescriptorLimit = 64;
constexpr auto kPatience = 60s;
const std::string kBulk = "POST /ofrep/v1/evaluate/flags ";

// A client on a plain socket of its own, so that the test decides when it gives up.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() { giveUp(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    void sendBulkRequest() {
        const std::string body = R"({"context":{"targetingKey":"alice"}})";
        const std::string request =
            "POST /ofrep/v1/evaluate/flags HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }

    // What came until the service closed the connection or sent a whole head; "" if nothing did
    // within the patience.
    std::string answerHead(std::chrono::milliseconds patience = kPatience) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (got.find("\r\n\r\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[4096];
            ssize_t read = recv(fd_, chunk, sizeof chunk, 0);
            if (read <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(read));
        }
        return got;
    }

    void giveUp() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::vector<std::unique_ptr<RawClient>> connectClients(int port, int count) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        EXPECT_TRUE(clients.back()->connected());
    }
    return clients;
}

class DescriptorLimit : public testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<FlagService>(
            FlagService::Config()
                .data(dir_.write("flags.json", R"({"flags": {"tabs": {"value": 8}}})"))
                .descriptorLimit(kDescriptorLimit));
        ASSERT_TRUE(service_->running()) << service_->firstLine();
    }

    qotest::HttpResponse stage(const std::string& outage) {
        qotest::HttpRequest request;
        request.method = "POST";
        request.url = service_->url() + "/admin/outage";
        request.body = outage;
        request.headers = {"Content-Type: application/json"};
        request.timeoutMillis = 20000;
        return qotest::httpRequest(request);
    }

    std::size_t logCount(const std::string& text) const {
        return ChildProcess::countOf(service_->log(), text);
    }

    // Waits (bounded) until the log holds `count` lines that say one of `texts` in all.
    bool waitForLines(const std::vector<std::string>& texts, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log = service_->log();
            std::size_t seen = 0;
            for (const std::string& text : texts)
                seen += ChildProcess::countOf(log, text);
            if (seen >= count)
                return true;
            // Until the next line comes, or a little while.
            service_->waitForLog("\n", 50ms, ChildProcess::countOf(log, "\n") + 1);
        }
        return false;
    }

    qotest::TempDir dir_;
    std::unique_ptr<FlagService> service_;
};

// Held clients that give up free their descriptors at once, wave after wave, many more than the
// service could hold, and are logged as abandoned, never as answered.
TEST_F(DescriptorLimit, HeldClientsThatGiveUpFreeTheirDescriptorsAndAreLoggedAsAbandoned) {
    ASSERT_EQ(stage(R"({"mode": "hang"})").status, 200);
    constexpr int kWaves = 3;
    constexpr int kClients = 30;
    for (int wave = 1; wave <= kWaves; ++wave) {
        auto clients = connectClients(service_->port(), kClients);
        for (auto& client : clients)
            client->sendBulkRequest();
        ASSERT_TRUE(waitForLines({kBulk + "held (outage)"}, wave * kClients)) << service_->log();
        clients.clear();
        ASSERT_TRUE(
            waitForLines({kBulk + "abandoned: the client closed the connection"}, wave * kClients))
            << service_->log();
    }
    ASSERT_EQ(stage(R"({"mode": "none"})").status, 200);
    RawClient late(service_->port());
    late.sendBulkRequest();
    EXPECT_THAT(late.answerHead(), HasSubstr("HTTP/1.1 200 OK"));

    // The answer can come before its line reaches the test's end of the pipe.
    ASSERT_TRUE(service_->waitForLog(kBulk + "200", kPatience));
    EXPECT_EQ(logCount(kBulk + "abandoned: "), std::size_t{kWaves * kClients});
    EXPECT_EQ(logCount(kBulk + "200"), 1u) << "only the late client was answered";
    EXPECT_EQ(logCount("cannot accept"), 0u) << service_->log();
}

// More clients wait on a hang than the service has descriptors for: those beyond its capacity are
// told to come back, and the admin request still gets through and ends the outage for the rest.
TEST_F(DescriptorLimit, MoreHeldClientsThanDescriptorsLeaveTheAdminApiReachable) {
    ASSERT_EQ(stage(R"({"mode": "hang"})").status, 200);
    constexpr int kClients = 80;
    auto clients = connectClients(service_->port(), kClients);
    for (auto& client : clients)
        client->sendBulkRequest();
    EXPECT_TRUE(waitForLines({kBulk + "held (outage)", kBulk + "503"}, kClients))
        << service_->log();

    qotest::HttpResponse ended = stage(R"({"mode": "none"})");
    ASSERT_EQ(ended.status, 200) << ended.curlError;
    int answered = 0;
    int turnedAway = 0;
    for (auto& client : clients) {
        std::string head = client->answerHead();
        if (head.rfind("HTTP/1.1 200 OK", 0) == 0) {
            ++answered;
        } else {
            EXPECT_THAT(head, HasSubstr("HTTP/1.1 503"));
            EXPECT_THAT(head, HasSubstr("Retry-After: 1"));
            ++turnedAway;
        }
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(turnedAway, 0);
    EXPECT_EQ(answered + turnedAway, kClients);
}

// Out of descriptors, every retry of accept fails: the log says so once, with its time, and
// how often once accepting works again.
TEST_F(DescriptorLimit, AcceptFailuresAreLoggedOncePerEpisodeWithTheirTime) {
    auto idle = connectClients(service_->port(), 80);
    ASSERT_TRUE(service_->waitForLog("cannot accept a connection", kPatience)) << service_->log();
    // Retries come every few tens of milliseconds; none of them may add a line.
    EXPECT_FALSE(service_->waitForLog("cannot accept a connection", 1s, 2)) << service_->log();
    idle.clear();
    RawClient late(service_->port());
    late.sendBulkRequest();
    EXPECT_THAT(late.answerHead(), HasSubstr("HTTP/1.1 200 OK"));
    ASSERT_TRUE(service_->waitForLog("accepting connections again, after ", kPatience));

    const std::string log = service_->log();
    const std::string episode = log.substr(0, log.find("accepting connections again"));
    EXPECT_EQ(ChildProcess::countOf(episode, "cannot accept a connection"), 1u) << log;
    for (const char* text : {"cannot accept a connection", "accepting connections again"}) {
        std::size_t start = log.rfind('\n', log.find(text));
        start = start == std::string::npos ? 0 : start + 1;
        EXPECT_GE(qotest::loggedMicros(log.substr(start, log.find('\n', start) - start)), 0)
            << text;
    }
    const std::size_t count =
        std::stoul(log.substr(log.find("accepting connections again, after ") +
                              std::string("accepting connections again, after ").size()));
    EXPECT_GE(count, 2u);
}

}  // namespace
