#pragma once

// What the network client's suites share: a host with the relay's pauses recorded, a wrapper
// started against a service URL, the flag changes its listeners heard, and the host log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "LDCSDKWrapper.h"
#include "support/Host.h"
#include "support/RecordingSleep.h"

namespace qotest {

using namespace std::chrono_literals;

// Generous: only a broken client ever makes a wait run this long.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr std::uint32_t kPatienceMillis = 60000;

// The data most network tests serve: values that differ between the users alice and erin.
nlohmann::json sampleData();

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

// A clean host whose relay pauses return at once, with short SDK retry delays; the test points
// the SDK at its service with ldstandin::setServiceUrl before it starts a wrapper.
class NetworkTest : public HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A wrapper for the staging environment; the start waits as the SDK is told to.
    Qo::LDCSDKWrapper& start(const std::string& user = "alice",
                             const std::string& attributes = "[]", bool offline = false);
    // Closes the client with a watchdog: fails the test if close does not return in time.
    void closeWithWatchdog();

    // The plain client key of the staging environment, which the wrapper starts with.
    static std::string clientKey();

    RecordingSleep sleep_;  // destroyed after TearDown closed the client
    std::unique_ptr<Qo::LDCSDKWrapper> wrapper_;
};

// Integer value of a flag, -1 when the client answers the default.
int intFlag(Qo::LDCSDKWrapper& client, const std::string& key);

// A loopback port that nothing listens on: bound, read back and closed again.
int closedPort();

}  // namespace qotest
