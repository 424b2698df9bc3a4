/*
 * Gives the network client's tests their served flag data, a recorder for listener calls, searches
 * over the captured log, and a fixture that starts and closes a wrapper. Listener calls are
 * appended to one list under a mutex, and a test waits on the condition variable until enough have
 * come. SetUp puts retry delays and application type in place before start() builds the wrapper,
 * and TearDown closes the wrapper before the host fixture is taken down.
 */
#include "netclient/NetworkTest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <QoBaseCore10/Standin.h>
#include <ldclientapi/Standin.h>

namespace qotest {

namespace {

// Guards heard: listener calls may come from another thread than the one the test reads on.
std::mutex heardMutex;
std::condition_variable heardChanged;
std::vector<Heard> heard;

}  // namespace

nlohmann::json sampleData() {
    // Parsed anew on each call, so a test can edit its copy and serve that. For "tabs" alice is
    // targeted with 12, while a user without a target has the plain value 8.
    return nlohmann::json::parse(R"({
      "flags": {
        "beta": {"value": false, "targets": {"alice": true},
                 "rules": [{"attribute": "insider", "in": [true], "value": true}]},
        "tabs": {"value": 8, "targets": {"alice": 12}},
        "banner": {"value": "hello", "targets": {"alice": "hi alice"},
                   "rules": [{"attribute": "email", "in": ["bob@example.com"], "value": "hi bob"}]}
      }
    })");
}

void recordingListener(const char* key, int status) {
    {
        std::lock_guard<std::mutex> lock(heardMutex);
        heard.push_back({key, status, std::this_thread::get_id()});
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex again.
    heardChanged.notify_all();
}

std::vector<Heard> waitForHeard(std::size_t count) {
    std::unique_lock<std::mutex> lock(heardMutex);
    // The predicate is checked before sleeping, so calls that came earlier count too. On a timeout
    // the list comes back shorter than count, which the caller must check.
    heardChanged.wait_for(lock, kPatience, [&] { return heard.size() >= count; });
    return heard;
}

std::vector<Heard> heardSoFar() {
    std::lock_guard<std::mutex> lock(heardMutex);
    return heard;
}

std::vector<std::pair<std::string, int>> keysAndStatuses(const std::vector<Heard>& calls) {
    std::vector<std::pair<std::string, int>> result;
    for (const Heard& call : calls)
        result.emplace_back(call.key, call.status);
    return result;
}

std::vector<std::string> logTexts() {
    std::vector<std::string> texts;
    for (const Qo::standin::LogEntry& entry : Qo::standin::logEntries())
        texts.push_back(entry.text);
    return texts;
}

// Counts entries whose whole text equals the argument; logCountContaining matches a part of it.
std::size_t logCountOf(const std::string& text) {
    auto texts = logTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

std::size_t logCountContaining(const std::string& part) {
    return logLinesContaining(part).size();
}

std::vector<std::string> logLinesContaining(const std::string& part) {
    std::vector<std::string> lines;
    for (const std::string& text : logTexts())
        if (text.find(part) != std::string::npos)
            lines.push_back(text);
    return lines;
}

void NetworkTest::SetUp() {
    HostTest::SetUp();
    // For a look at what a failing test's client logged: QO_TEST_LOG_ECHO=1.
    if (std::getenv("QO_TEST_LOG_ECHO"))
        Qo::standin::setLogEcho(true);
    ldstandin::setRetryDelays(1ms, 1ms);
    setApplicationType(u"staging");
}

void NetworkTest::TearDown() {
    // Stops the SDK thread while the recorded pauses still return at once.
    if (wrapper_)
        closeWithWatchdog();
    HostTest::TearDown();
}

Qo::LDCSDKWrapper& NetworkTest::start(const std::string& user, const std::string& attributes,
                                      bool offline) {
    // The returned reference lasts only as long as wrapper_ holds this object; another start()
    // replaces it.
    wrapper_ = std::make_unique<Qo::LDCSDKWrapper>(user, attributes, offline);
    EXPECT_TRUE(wrapper_->isLDClientReady());
    return *wrapper_;
}

void NetworkTest::closeWithWatchdog() {
    Qo::LDCSDKWrapper* wrapper = wrapper_.get();
    // A future from a packaged_task does not block in its destructor, unlike one from std::async,
    // so the timed wait below can really give up.
    std::packaged_task<void()> task([wrapper] { wrapper->close(); });
    std::future<void> closed = task.get_future();
    std::thread closer(std::move(task));
    if (closed.wait_for(kPatience) != std::future_status::ready) {
        // A close that hangs would hang the whole suite: end the process as a failure instead.
        std::fprintf(stderr, "close did not return within %lld seconds\n",
                     static_cast<long long>(kPatience.count()));
        // _Exit runs no destructors, which here would terminate on the unjoined thread or destroy
        // a wrapper still in use.
        std::_Exit(1);
    }
    closer.join();
}

std::string NetworkTest::clientKey() {
    return plainClientKeys().at(1);
}

int intFlag(Qo::LDCSDKWrapper& client, const std::string& key) {
    // A flag whose real value is -1 looks the same as the default.
    int value = -1;
    client.getIntVariation(key, value, -1);
    return value;
}

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname then reads back. If a step fails,
    // the result is 0.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace qotest
