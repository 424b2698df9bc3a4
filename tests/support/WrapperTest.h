#pragma once

// What the suites that start a real client share, whatever serves its flags: a host with the
// relay's pauses recorded, a wrapper the test starts, the flag changes its listeners heard, and
// the host log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include "support/Host.h"
#include "support/RecordingSleep.h"

namespace qotest {

using namespace std::chrono_literals;

// Generous: only a broken client ever makes a wait run this long.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr std::uint32_t kPatienceMillis = 60000;

// ---- listeners ----------------------------------------------------------------------------------

struct Heard {
    std::string key;
    int status;
    std::thread::id thread;
};
// A listener that records every call; process-wide, as listeners are plain functions.
void recordingListener(const char* key, int status);
// Waits until `count` calls were heard (or the patience ran out) and gives all heard so far.
std::vector<Heard> waitForHeard(std::size_t count);
std::vector<Heard> heardSoFar();
std::vector<std::pair<std::string, int>> keysAndStatuses(const std::vector<Heard>& calls);

// ---- the host log -------------------------------------------------------------------------------

std::vector<std::string> logTexts();
std::size_t logCountOf(const std::string& text);
std::size_t logCountContaining(const std::string& part);
// The texts of the entries holding `part`, for messages of failed assertions.
std::vector<std::string> logLinesContaining(const std::string& part);

// ---- the fixture --------------------------------------------------------------------------------

// A clean host for the staging environment whose relay pauses return at once, with short SDK
// retry delays; the test tells the SDK where its flags come from before it starts a wrapper.
class WrapperTest : public HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A wrapper for the staging environment; the start waits as the SDK is told to.
    Qo::LDCSDKWrapper& start(const std::string& user = "alice",
                             const std::string& attributes = "[]", bool offline = false);
    // Closes the client with a watchdog: fails the test if close does not return in time.
    void closeWithWatchdog();

    RecordingSleep sleep_;  // destroyed after TearDown closed the client
    std::unique_ptr<Qo::LDCSDKWrapper> wrapper_;
};

}  // namespace qotest
