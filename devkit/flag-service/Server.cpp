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
        : options(withoutClientKeys(given)),
          store(flags),
          context(std::make_unique<net::io_context>(given.threads)),
          control(net::make_strand(*context)),
          endpoints(given, flags) {
        watch.emplace(*control, options.dataFile, store);
        watch->recordChangesIn(endpoints.changes());
        stopTimer.emplace(*control);
    }
    // The I/O objects and their strand go first, while their context exists; then the
    // context, whose queued sessions reach the endpoints and the TLS context from their
    // destructors.
    ~Impl() {
        stopTimer.reset();
        watch.reset();
        listener.reset();
        control.reset();
        context.reset();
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
    // One context that every thread runs, each connection on a strand of its own: whichever
    // thread has a request answers it, and a change made on one thread is pushed from there down
    // every idle stream without handing it to another thread first. A hand-off to a sleeping
    // thread costs about as much as the push itself.
    std::unique_ptr<net::io_context> context;
    // The listening socket, the data file's watch, the stop and their timers, one at a time.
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
    listener.emplace(*control, *context, endpoints, tls.get());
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
    auto busy = net::make_work_guard(*impl_->context);
    impl_->signals.start([this] { net::post(*impl_->control, [this] { impl_->stop(); }); });
    std::vector<std::thread> threads;
    for (int i = 1; i < impl_->options.threads; ++i)
        threads.emplace_back([this] { impl_->context->run(); });
    impl_->context->run();
    for (std::thread& thread : threads)
        thread.join();
    // Only a signal stops the context; should anything else ever do so, the waiter is ended all
    // the same.
    impl_->signals.finish();
}

}  // namespace flagservice
