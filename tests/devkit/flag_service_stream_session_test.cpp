// qo-flag-service's change stream in this process, on a socket whose buffers the test makes
// small: a stream writes straight into its socket while there is room, and what the socket cannot
// take then must still reach the client whole, in order, and as the newest version.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "Endpoints.h"
#include "FlagStore.h"
#include "Options.h"
#include "SessionCommon.h"
#include "ofrep/EventStream.h"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

// The service's part: its endpoints and one serving thread, which the stream stays on.
class OneThreadService {
public:
    explicit OneThreadService(int heartbeatMillis)
        : store_(json{{"ratio", {{"value", 0.5}}}}), endpoints_(options(heartbeatMillis), store_) {
        store_.setListener([this](std::uint64_t) { endpoints_.dataChanged(); });
    }
    ~OneThreadService() {
        work_.reset();
        context_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    // Takes `socket` over as a change stream whose client has heard of the current version,
    // as the HTTP session does once it read the stream's request.
    void openStream(tcp::socket socket) {
        const std::uint64_t since = store_.version();
        net::post(context_, [this, since, socket = std::move(socket)]() mutable {
            flagservice::StreamHeader header;
            header.version(11);
            flagservice::openChangeStream(endpoints_, boost::beast::tcp_stream(std::move(socket)),
                                          flagservice::RequestLog{"test", "GET", "/events"},
                                          std::move(header), since);
        });
        thread_ = std::thread([this] { context_.run(); });
    }

    net::io_context& context() { return context_; }
    // A change, once the serving thread has told its stream of it.
    std::uint64_t change(double ratio) {
        std::uint64_t version = store_.put("ratio", json{{"value", ratio}});
        std::promise<void> told;
        net::post(context_, [&told] { told.set_value(); });
        told.get_future().wait();
        return version;
    }

private:
    static flagservice::Options options(int heartbeatMillis) {
        flagservice::Options options;
        options.heartbeatMillis = heartbeatMillis;
        return options;
    }

    flagservice::FlagStore store_;
    // Before the context: a stream still queued there when it goes reaches the endpoints.
    flagservice::Endpoints endpoints_;
    net::io_context context_{1};
    net::executor_work_guard<net::io_context::executor_type> work_{context_.get_executor()};
    std::thread thread_;
};

// What the client read, as HTTP (chunks) and then as server-sent events.
class ClientView {
public:
    http::response_parser<http::string_body> parser;
    ofrep::EventStreamReader events{64 * 1024};
    std::vector<ofrep::StreamEvent> read;
    bool broken = false;

    ClientView() { parser.body_limit(boost::none); }

    void take(const char* bytes, std::size_t size) {
        pending.append(bytes, size);
        std::size_t before = parser.get().body().size();
        while (!pending.empty() && !broken) {
            boost::beast::error_code ec;
            std::size_t used = parser.put(net::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == http::error::need_more)
                break;
            broken = static_cast<bool>(ec);
            if (used == 0)
                break;
        }
        const std::string& body = parser.get().body();
        broken = broken || !events.read(std::string_view(body).substr(before), read);
    }

private:
    std::string pending;  // what the parser needs more of before it can use it
};

TEST(FlagServiceStreamSession, AStreamWhoseSocketIsFullGetsTheNewestVersionWholeOnceItReads) {
    // No heartbeat in the test's time: one would write whatever is owed, and hide a stream
    // that forgets what it owes once its write is done.
    OneThreadService service(60000);
    tcp::acceptor acceptor(service.context(), {net::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(service.context());
    client.open(tcp::v4());
    // The smallest buffers the system grants: a hundred or so events fill both ends.
    client.set_option(net::socket_base::receive_buffer_size(1024));
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    server.set_option(net::socket_base::send_buffer_size(1024));
    service.openStream(std::move(server));

    // The client reads nothing while the data changes many times over what the buffers hold,
    // one change at a time: each is written at once until the socket is full.
    std::uint64_t newest = 0;
    const int changes = 1000;
    for (int i = 1; i <= changes; ++i)
        newest = service.change(i + 0.25);

    ClientView view;
    std::uint64_t lastId = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lastId != newest && !view.broken && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{client.native_handle(), POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char bytes[4096];
        boost::system::error_code ec;
        std::size_t got = client.read_some(net::buffer(bytes), ec);
        ASSERT_FALSE(ec) << "the stream ended: " << ec.message();
        std::size_t seen = view.read.size();
        view.take(bytes, got);
        for (std::size_t i = seen; i < view.read.size(); ++i) {
            const ofrep::StreamEvent& event = view.read[i];
            SCOPED_TRACE(event.id);
            std::uint64_t id = std::stoull(event.id);
            EXPECT_GT(id, lastId) << "events come in the order of their versions, once each";
            lastId = id;
            EXPECT_EQ(json::parse(event.data, nullptr, false)["type"], "refetchEvaluation");
        }
    }
    ASSERT_FALSE(view.broken) << "a chunk or an event came torn:\n" << view.parser.get().body();
    EXPECT_EQ(view.parser.get().result(), http::status::ok);
    EXPECT_EQ(lastId, newest);
    // Once a write had to wait, the changes that came meanwhile made one event of the newest.
    EXPECT_LT(view.read.size(), static_cast<std::size_t>(changes));
}

}  // namespace
