#include "Server.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "Access.h"
#include "DataFileWatch.h"
#include "Endpoints.h"
#include "Listener.h"
#include "StopSignals.h"
#include "Tls.h"

namespace flagservice {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace {

// After a signal, streams get this long to send their last chunk before the program ends.
constexpr auto kShutdownGrace = std::chrono::milliseconds(300);

}  // namespace

struct Server::Impl {
    Impl(const Options& given, FlagStore& flags)
        : options(withoutClientKeys(given)), store(flags), endpoints(given, flags) {
        for (int i = 0; i < given.threads; ++i)
            contexts.push_back(std::make_unique<net::io_context>(1));
        control.emplace(contexts.front()->get_executor());
        watch.emplace(*control, options.dataFile, store);
        watch->recordChangesIn(endpoints.changes());
        stopTimer.emplace(*control);
    }
    // The I/O objects and their strand go first, while their context exists; then the
    // contexts, whose queued sessions reach the endpoints and the TLS context from their
    // destructors.
    ~Impl() {
        stopTimer.reset();
        watch.reset();
        listener.reset();
        control.reset();
        contexts.clear();
    }

    // The endpoints keep the keys' digests; a copy of the keys themselves would outlive main's.
    static Options withoutClientKeys(Options options) {
        forgetClientKeys(options);
        return options;
    }

    bool open(std::string& error);
    void stop();
    void waitForConnections(Clock::time_point deadline);

    const Options options;
    FlagStore& store;
    // One context per thread, each connection on one of them for its whole life: its handlers
    // run one at a time on that thread with no strand to pass, the threads share no queue and no
    // lock, and a change reaches the streams of every thread at once. One context that all
    // threads ran levelled off at about 45,000 requests a second, its queue's lock and the
    // strands' hand-offs taking what the threads added.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    // The listening socket, the data file's watch, the stop and their timers, one at a time, on
    // the first thread.
    std::optional<net::strand<net::io_context::executor_type>> control;
    Endpoints endpoints;
    std::unique_ptr<net::ssl::context> tls;
    std::optional<Listener> listener;
    std::optional<DataFileWatch> watch;
    std::optional<net::steady_timer> stopTimer;
    StopSignals signals;
    std::string url;
};

bool Server::Impl::open(std::string& error) {
    if (!options.tlsCert.empty()) {
        tls = serverTlsContext(options.tlsCert, options.tlsKey, error);
        if (!tls)
            return false;
    }
    listener.emplace(*control, contexts, endpoints, tls.get());
    if (!listener->open(options.port, error))
        return false;
    url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(listener->port());
    store.setListener([this](std::uint64_t) { endpoints.dataChanged(); });
    watch->start();
    StopSignals::block();
    listener->start();
    return true;
}

void Server::Impl::stop() {
    endpoints.setStopping();
    listener->close();
    watch->close();
    for (const auto& connection : endpoints.connections().all())
        connection->shutdown();
    waitForConnections(Clock::now() + kShutdownGrace);
}

void Server::Impl::waitForConnections(Clock::time_point deadline) {
    if (endpoints.connections().empty() || Clock::now() >= deadline) {
        for (const auto& context : contexts)
            context->stop();
        return;
    }
    stopTimer->expires_after(std::chrono::milliseconds(10));
    stopTimer->async_wait([this, deadline](error_code) { waitForConnections(deadline); });
}

Server::Server(const Options& options, FlagStore& store)
    : impl_(std::make_unique<Impl>(options, store)) {}

Server::~Server() = default;

bool Server::open(std::string& error) {
    return impl_->open(error);
}

std::string Server::url() const {
    return impl_->url;
}

void Server::run() {
    // Without work the threads would return at once, before the first connection.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
    for (const auto& context : impl_->contexts)
        busy.push_back(net::make_work_guard(*context));
    impl_->signals.start([this] { net::post(*impl_->control, [this] { impl_->stop(); }); });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->contexts.size(); ++i)
        threads.emplace_back([this, i] { impl_->contexts[i]->run(); });
    impl_->contexts.front()->run();
    for (std::thread& thread : threads)
        thread.join();
    // Only a signal stops the context; should anything else ever do so, the waiter is ended all
    // the same.
    impl_->signals.finish();
}

}  // namespace flagservice
