#include "support/WrapperTest.h"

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

// Never destroyed: a listener may still run on an SDK thread while the process exits.
struct Hearing {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Heard> heard;
};

Hearing& hearing() {
    static Hearing* instance = new Hearing;
    return *instance;
}

}  // namespace

void recordingListener(const char* key, int status) {
    Hearing& h = hearing();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.heard.push_back({key, status, std::this_thread::get_id()});
    }
    h.changed.notify_all();
}

std::vector<Heard> waitForHeard(std::size_t count) {
    Hearing& h = hearing();
    std::unique_lock<std::mutex> lock(h.mutex);
    h.changed.wait_for(lock, kPatience, [&] { return h.heard.size() >= count; });
    return h.heard;
}

std::vector<Heard> heardSoFar() {
    Hearing& h = hearing();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.heard;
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

void WrapperTest::SetUp() {
    HostTest::SetUp();
    // For a look at what a failing test's client logged: QO_TEST_LOG_ECHO=1.
    if (std::getenv("QO_TEST_LOG_ECHO"))
        Qo::standin::setLogEcho(true);
    ldstandin::setRetryDelays(1ms, 1ms);
    setApplicationType(u"staging");
}

void WrapperTest::TearDown() {
    // Stops the SDK thread while the recorded pauses still return at once.
    if (wrapper_)
        closeWithWatchdog();
    HostTest::TearDown();
}

Qo::LDCSDKWrapper& WrapperTest::start(const std::string& user, const std::string& attributes,
                                      bool offline) {
    wrapper_ = std::make_unique<Qo::LDCSDKWrapper>(user, attributes, offline);
    EXPECT_TRUE(wrapper_->isLDClientReady());
    return *wrapper_;
}

void WrapperTest::closeWithWatchdog() {
    Qo::LDCSDKWrapper* wrapper = wrapper_.get();
    std::packaged_task<void()> task([wrapper] { wrapper->close(); });
    std::future<void> closed = task.get_future();
    std::thread closer(std::move(task));
    if (closed.wait_for(kPatience) != std::future_status::ready) {
        // A close that hangs would hang the whole suite: end the process as a failure instead.
        std::fprintf(stderr, "close did not return within %lld seconds\n",
                     static_cast<long long>(kPatience.count()));
        std::_Exit(1);
    }
    closer.join();
}

}  // namespace qotest
