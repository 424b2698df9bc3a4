#include "Server.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "flagdata/File.h"

#include "Core.h"
#include "Session.h"

namespace flagservice {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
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
          core(given, flags) {
        acceptor.emplace(*control);
        acceptRetry.emplace(*control);
        watch.emplace(*control);
        stopTimer.emplace(*control);
    }
    // The I/O objects and their strand go first, while their context exists; then the
    // context, whose queued sessions reach the core and the TLS context from their destructors.
    ~Impl() {
        stopTimer.reset();
        watch.reset();
        acceptRetry.reset();
        acceptor.reset();
        control.reset();
        context.reset();
    }

    // The core keeps the keys' digests; a copy of the keys themselves would outlive main's.
    static Options withoutClientKeys(Options options) {
        forgetClientKeys(options);
        return options;
    }

    bool open(std::string& error);
    void accept();
    void watchData();
    void reloadData();
    static sigset_t stopSignalSet();
    void waitForStopSignal();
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
    Core core;
    std::optional<ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetry;
    std::optional<net::posix::stream_descriptor> watch;
    std::optional<net::steady_timer> stopTimer;
    std::string dataName;
    std::array<char, 16 * 1024> events{};
    std::string url;
    std::atomic<bool> ended{false};  // run() is over: a signal the waiter takes is its own
};

bool Server::Impl::open(std::string& error) {
    if (!options.tlsCert.empty()) {
        tls.emplace(ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        error_code ec;
        tls->use_certificate_chain_file(options.tlsCert, ec);
        if (ec) {
            error = "cannot use the certificate " + options.tlsCert + ": " + ec.message();
            return false;
        }
        tls->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
        if (ec) {
            error = "cannot use the private key " + options.tlsKey + ": " + ec.message();
            return false;
        }
        if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
            error = "the private key " + options.tlsKey + " does not match the certificate";
            return false;
        }
    }

    error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"),
                           static_cast<unsigned short>(options.port));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message();
        return false;
    }
    url = std::string(tls ? "https" : "http") +
          "://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
    core.setBaseUrl(url);
    store.setListener([this](std::uint64_t) { core.dataChanged(); });

    // The folder is watched, not the file: editors save by writing a new file and renaming it
    // over the old one, which a watch on the old file would never see.
    boost::filesystem::path data(options.dataFile);
    dataName = data.filename().string();
    std::string folder = data.has_parent_path() ? data.parent_path().string() : ".";
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0) {
        watch->assign(fd);
        watchData();
    } else {
        logLine("qo-flag-service: cannot watch " + folder + " (" + std::strerror(errno) +
                "); edits of the data file will not be served");
        if (fd >= 0)
            ::close(fd);
    }

    // SIGINT and SIGTERM wait, blocked, for the thread that run() starts to take them with
    // sigwait; blocked here, before any thread exists and before the URL is printed, every
    // thread inherits the mask, and a signal sent once the URL is out is never lost. A handler
    // of their own is not enough: one that a thread idle on a condition variable received was
    // seen to go unanswered under ThreadSanitizer.
    sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    accept();
    return true;
}

void Server::Impl::accept() {
    net::any_io_executor connection = net::make_strand(*context);
    acceptor->async_accept(connection, [this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || core.stopping())
            return;
        if (ec) {
            // Out of descriptors, most likely: the connections already open are still served,
            // and accepting resumes shortly.
            logLine("qo-flag-service: cannot accept a connection: " + ec.message());
            acceptRetry->expires_after(std::chrono::milliseconds(50));
            acceptRetry->async_wait([this](error_code waited) {
                if (!waited && !core.stopping())
                    accept();
            });
            return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        if (tls)
            serve(core, peer, std::move(socket), *tls);
        else
            serve(core, peer, std::move(socket));
        accept();
    });
}

void Server::Impl::watchData() {
    watch->async_read_some(net::buffer(events), [this](error_code ec, std::size_t size) {
        if (ec)
            return;
        bool touched = false;
        std::size_t at = 0;
        while (at + sizeof(inotify_event) <= size) {
            inotify_event header;
            std::memcpy(&header, events.data() + at, sizeof header);
            if (header.len > 0) {
                const char* name = events.data() + at + sizeof(inotify_event);
                if (dataName == std::string(name, strnlen(name, header.len)))
                    touched = true;
            }
            at += sizeof(inotify_event) + header.len;
        }
        if (touched)
            reloadData();
        watchData();
    });
}

void Server::Impl::reloadData() {
    flagdata::File data = flagdata::load(options.dataFile);
    if (!data.error.empty()) {
        logLine("qo-flag-service: " + data.error + "; the flags stay as they were");
        return;
    }
    std::uint64_t before = store.version();
    std::uint64_t now = store.replaceAll(std::move(data.flags));
    if (now != before)
        logEvent("data file reloaded: version " + std::to_string(now));
}

sigset_t Server::Impl::stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void Server::Impl::waitForStopSignal() {
    const sigset_t set = stopSignalSet();
    int signal = 0;
    sigwait(&set, &signal);  // fails only for a set it cannot wait for, which this is not
    if (!ended.load())
        net::post(*control, [this] { stop(); });
}

void Server::Impl::stop() {
    core.setStopping();
    error_code ignored;
    acceptor->close(ignored);
    acceptRetry->cancel();
    watch->close(ignored);
    for (const auto& connection : core.hub().all())
        connection->shutdown();
    waitForConnections(Clock::now() + kShutdownGrace);
}

void Server::Impl::waitForConnections(Clock::time_point deadline) {
    if (core.hub().empty() || Clock::now() >= deadline) {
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
    std::thread signals([this] { impl_->waitForStopSignal(); });
    std::vector<std::thread> threads;
    for (int i = 1; i < impl_->options.threads; ++i)
        threads.emplace_back([this] { impl_->context->run(); });
    impl_->context->run();
    for (std::thread& thread : threads)
        thread.join();
    // Only a signal stops the context; should anything else ever do so, the waiter is woken
    // with a signal of its own.
    impl_->ended.store(true);
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
}

}  // namespace flagservice
