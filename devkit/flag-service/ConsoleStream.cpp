// A console's status stream (GET /admin/events): the service's status as an event whenever it
// differs from the last one sent. It is no change stream: outages leave it alone, it is not among
// the streams it counts, and it carries the whole status, which is small, rather than a signal to
// fetch it.

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "Console.h"
#include "SessionCommon.h"
#include "flagdata/Json.h"

namespace flagservice {

namespace {

// Changes, outages and their refusals are told to the stream as they happen; the number of open
// change streams is not, and is looked at this often.
constexpr auto kRecheck = std::chrono::seconds(1);

// Every handler runs on the connection's strand; other threads reach it only through the
// ChangeStream calls, which go through that strand.
template <class Stream>
class ConsoleStreamSession : public ChangeStream,
                             public std::enable_shared_from_this<ConsoleStreamSession<Stream>> {
public:
    ConsoleStreamSession(Endpoints& endpoints, Stream stream, RequestLog log, unsigned httpVersion)
        : endpoints_(endpoints),
          stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          recheck_(executor_),
          log_(std::move(log)),
          header_(http::status::ok, httpVersion) {}

    ~ConsoleStreamSession() override {
        endpoints_.connections().remove(this);
        endpoints_.consoles().remove(this);
    }

    void start() {
        auto self = this->shared_from_this();
        endpoints_.connections().add(self);
        endpoints_.consoles().addStream(self);
        prepareEventStream(header_);
        serializer_.emplace(header_);
        log_.write("200 stream");
        beast::get_lowest_layer(stream_).expires_never();
        writing_ = true;
        http::async_write_header(stream_, *serializer_,
                                 [self](beast::error_code ec, std::size_t) { self->onWrite(ec); });
        watchForClose();
        armRecheck();
        if (endpoints_.stopping())
            end();
    }

    net::any_io_executor executor() const override { return executor_; }

    // From any thread: the console is told of status changes too, not only by a data change's
    // fan-out on its own thread.
    void dataChanged() override {
        if (pumpPosted_.exchange(true))
            return;
        net::post(executor_, [self = this->shared_from_this()] {
            self->pumpPosted_.store(false);
            self->pump();
        });
    }
    void outageChanged() override { dataChanged(); }
    void shutdown() override {
        net::post(executor_, [self = this->shared_from_this()] { self->end(); });
    }

private:
    void watchForClose() {
        stream_.async_read_some(net::buffer(discard_), [self = this->shared_from_this()](
                                                           beast::error_code ec, std::size_t) {
            if (self->closed_)
                return;
            if (ec)
                return self->close();
            self->watchForClose();
        });
    }

    void armRecheck() {
        recheck_.expires_after(kRecheck);
        recheck_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_ || self->ending_)
                return;
            self->pump();
            self->armRecheck();
        });
    }

    // At most one write in flight; whatever changed meanwhile goes out in the next, as the status
    // is then.
    void pump() {
        if (writing_ || closed_)
            return;
        if (ending_) {
            endWritten_ = true;
            return send(http::make_chunk_last());
        }
        // A refusal's reason quotes the data file's path, which need not be UTF-8: this runs in
        // a handler, where a throw would end the service.
        std::string status = flagdata::dumpJson(consoleStatus(endpoints_));
        if (status == sent_)
            return;
        sent_ = status;
        out_ = "data: " + status + "\n\n";
        send(http::make_chunk(net::buffer(out_)));
    }

    template <class Buffers>
    void send(const Buffers& buffers) {
        writing_ = true;
        net::async_write(stream_, buffers,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onWrite(ec);
                         });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        if (closed_)
            return;
        if (ec || endWritten_)
            return close();
        pump();
    }

    void end() {
        ending_ = true;
        recheck_.cancel();
        pump();
    }

    void close() {
        if (closed_)
            return;
        closed_ = true;
        recheck_.cancel();
        closeSocket(beast::get_lowest_layer(stream_));
    }

    Endpoints& endpoints_;
    Stream stream_;
    const typename Stream::executor_type executor_;
    net::steady_timer recheck_;
    const RequestLog log_;
    http::response<http::empty_body> header_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    std::string sent_;
    std::string out_;
    bool writing_ = false;
    bool ending_ = false;
    bool endWritten_ = false;
    bool closed_ = false;
    std::atomic<bool> pumpPosted_{false};
    std::array<char, 256> discard_{};
};

template <class Stream>
void open(Endpoints& endpoints, Stream stream, RequestLog log, unsigned httpVersion) {
    std::make_shared<ConsoleStreamSession<Stream>>(endpoints, std::move(stream), std::move(log),
                                                   httpVersion)
        ->start();
}

}  // namespace

void openConsoleStream(Endpoints& endpoints, PlainStream stream, RequestLog log,
                       unsigned httpVersion) {
    open(endpoints, std::move(stream), std::move(log), httpVersion);
}

void openConsoleStream(Endpoints& endpoints, TlsStream stream, RequestLog log,
                       unsigned httpVersion) {
    open(endpoints, std::move(stream), std::move(log), httpVersion);
}

}  // namespace flagservice
