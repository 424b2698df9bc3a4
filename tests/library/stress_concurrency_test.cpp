// Everything that may run at once, running at once: SDK threads and the UI thread logging new and
// repeated lines (the throttle phrases among them), readers of every flag type, proxy refreshes
// while the host's proxy changes, and peer-verification option events. The expectations are
// counts that hold under every interleaving; pauses are recorded, never slept.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/JSONNode.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

#include "support/Barrier.h"
#include "support/Host.h"
#include "support/RelayedLog.h"

namespace {

using nlohmann::json;

constexpr int kFeeders = 3;    // SDK threads, never the UI thread
constexpr int kRounds = 1000;  // per feeder
constexpr int kReaders = 3;
constexpr int kReads = 500;  // per reader and flag type
constexpr int kProxyThreads = 2;
constexpr int kProxyRounds = 1000;
constexpr int kOptionEvents = 1000;
constexpr int kBurstThreads = 4;
constexpr int kBursts = 500;
constexpr int kSwitchers = 2;
constexpr int kSwitches = 300;  // per switcher

const std::string kConnecting = "connecting to stream";
const std::string kPollFailed = "poll failed will retry again";
const std::string kErrorCode = "request returned error code 503";
const std::string kStreamingFailed = "streaming failed with recoverable error, backing off";
// Throttles like the SDK's own line, but only the UI thread ever sends it.
const std::string kUIConnecting = "connecting to stream (from the UI thread)";

const std::vector<std::string> kProxies = {"http://proxy-a.example.com:3128",
                                           "http://user@proxy-b.example.com:8080", ""};
const std::string kFinalProxy = "http://final.example.com:1080";

// A long value, so that a torn copy cannot pass for the real one.
const std::string kStringValue = std::string(512, 's') + "|end";

Qo::AppLogInforTypes severityOf(int level) {
    if (level <= 2) {
        return Qo::AppLogError;
    }
    return level == 3 ? Qo::AppLogWarning : Qo::AppLogDetail;
}

struct Pause {
    std::int64_t seconds;
    std::thread::id thread;
};

class StressTest : public qotest::HostTest {
protected:
    void SetUp() override {
        qotest::HostTest::SetUp();
        Qo::MonotonicSleep::setHook([this](std::int64_t seconds) {
            std::lock_guard<std::mutex> lock(m_pausesMutex);
            m_pauses.push_back({seconds, std::this_thread::get_id()});
        });
        // A client that never finishes starting: failed polls throttle and failed streaming falls
        // back to polling, on every thread that reports them.
        ldstandin::Script script;
        script.initialized = false;
        ldstandin::setScript(script);
        ldstandin::setFlag("bool-flag", true);
        ldstandin::setFlag("int-flag", 42);
        ldstandin::setFlag("double-flag", 2.5);
        ldstandin::setFlag("string-flag", kStringValue);
        ldstandin::setFlag("json-flag", json{{"limits", {1, 2, 3}}, {"name", kStringValue}});
        Qo::standin::setPeerVerification(true);
        m_wrapper = qotest::startedWrapper(u"staging");
        ASSERT_TRUE(m_wrapper->isLDClientReady());
        ldstandin::clearJournal();
        Qo::standin::clearLog();
    }

    void TearDown() override {
        Qo::MonotonicSleep::setHook({});
        qotest::HostTest::TearDown();
    }

    std::vector<Pause> pauses() {
        std::lock_guard<std::mutex> lock(m_pausesMutex);
        return m_pauses;
    }

    std::unique_ptr<Qo::LDCSDKWrapper> m_wrapper;
    std::mutex m_pausesMutex;
    std::vector<Pause> m_pauses;
};

// How often each shared line was sent; unique lines are logged exactly once and need no count.
struct Sent {
    std::atomic<int> connecting{0};
    std::atomic<int> pollFailed{0};
    std::atomic<int> errorCode{0};
    std::atomic<int> streamingFailed{0};
    std::atomic<int> uiConnecting{0};
};

TEST_F(StressTest, EverythingAtOnceKeepsEveryCount) {
    std::atomic<bool> go{false};
    std::atomic<int> failedReads{0};
    std::atomic<int> falseProxyResults{0};
    Sent sent;
    std::map<std::string, Qo::AppLogInforTypes> unique;  // every unique line and its severity
    std::mutex uniqueMutex;
    const auto waitForGo = [&go] {
        while (!go.load()) {
            std::this_thread::yield();
        }
    };
    const auto note = [&](const std::string& line, int level) {
        std::lock_guard<std::mutex> lock(uniqueMutex);
        unique.emplace(qotest::relayedText(line), severityOf(level));
    };

    std::vector<std::thread> threads;
    for (int f = 0; f < kFeeders; ++f) {
        threads.emplace_back([&, f] {
            waitForGo();
            for (int r = 0; r < kRounds; ++r) {
                const int level = r % 8 - 1;
                const std::string line =
                    "feeder " + std::to_string(f) + " round " + std::to_string(r);
                note(line, level);
                // Some lines arrive on a thread of the SDK's own, as the SDK does it.
                if (r % 25 == 0) {
                    ldstandin::emitLogOnSdkThread(level, line.c_str());
                } else {
                    ldstandin::emitLog(level, line.c_str());
                }
                const std::string& phrase = r % 2 == 0 ? kConnecting : kPollFailed;
                auto& count = r % 2 == 0 ? sent.connecting : sent.pollFailed;
                for (int again = 0; again < 2; ++again) {
                    ldstandin::emitLog(4, phrase.c_str());
                    ++count;
                }
                ldstandin::emitLog(3, kErrorCode.c_str());
                ++sent.errorCode;
                if (r % 10 == 0) {
                    ldstandin::emitLog(2, kStreamingFailed.c_str());
                    ++sent.streamingFailed;
                }
            }
        });
    }
    std::thread uiFeeder([&] {
        waitForGo();
        for (int r = 0; r < kRounds; ++r) {
            const std::string line = "ui round " + std::to_string(r);
            note(line, 5);
            ldstandin::emitLog(5, line.c_str());
            for (int again = 0; again < 2; ++again) {
                ldstandin::emitLog(4, kUIConnecting.c_str());
                ++sent.uiConnecting;
            }
        }
    });
    const std::thread::id uiThread = uiFeeder.get_id();
    Qo::standin::setUIThread(uiThread);

    for (int reader = 0; reader < kReaders; ++reader) {
        threads.emplace_back([&] {
            waitForGo();
            for (int i = 0; i < kReads; ++i) {
                bool flag = false;
                int number = 0;
                double real = 0;
                std::string text;
                Qo::JSONNode node;
                const bool ok =
                    m_wrapper->getBoolVariation("bool-flag", flag, false) && flag &&
                    m_wrapper->getIntVariation("int-flag", number, 0) && number == 42 &&
                    m_wrapper->getDoubleVariation("double-flag", real, 0) && real == 2.5 &&
                    m_wrapper->getStringVariation("string-flag", text, "") &&
                    text == kStringValue && m_wrapper->getJSONVariation("json-flag", node, "{}") &&
                    node.isValid() && node["name"].asHString("") == kStringValue &&
                    m_wrapper->isFlagEnabled("bool-flag", false);
                if (!ok) {
                    ++failedReads;
                }
            }
        });
    }
    for (int p = 0; p < kProxyThreads; ++p) {
        threads.emplace_back([&, p] {
            waitForGo();
            for (int i = 0; i < kProxyRounds; ++i) {
                Qo::standin::setProxyServer(kProxies[(p + i) % kProxies.size()]);
                if (!m_wrapper->updateLDConfigProxyURI()) {
                    ++falseProxyResults;
                }
            }
        });
    }
    bool lastPolicy = true;
    threads.emplace_back([&] {
        waitForGo();
        for (int i = 0; i < kOptionEvents; ++i) {
            lastPolicy = i % 3 != 0;
            Qo::standin::setPeerVerification(lastPolicy);
            Qo::standin::deliverOptionChanged("SSLVerifyPeerOptionId");
            Qo::standin::deliverOptionChanged("SSLVerifyPeerOptionID");  // ignored: not the id
        }
    });

    go = true;
    uiFeeder.join();
    for (auto& thread : threads) {
        thread.join();
    }

    // ---- the relay -----------------------------------------------------------------------------
    const std::vector<Qo::standin::LogEntry> log = Qo::standin::logEntries();
    std::map<std::string, int> logged;
    int notices = 0;
    for (const auto& entry : log) {
        if (entry.wide) {
            EXPECT_EQ(entry, qotest::pollingNotice());
            ++notices;
            continue;
        }
        ++logged[entry.text];
        const auto known = unique.find(entry.text);
        if (known != unique.end()) {
            EXPECT_EQ(entry.type, known->second) << entry.text;
        } else {
            // Anything else must be one of the shared lines, whole.
            EXPECT_THAT(entry.text, ::testing::AnyOf(qotest::relayedText(kConnecting),
                                                     qotest::relayedText(kPollFailed),
                                                     qotest::relayedText(kErrorCode),
                                                     qotest::relayedText(kStreamingFailed),
                                                     qotest::relayedText(kUIConnecting)));
        }
    }
    for (const auto& line : unique) {
        EXPECT_EQ(logged[line.first], 1) << line.first;
    }
    // Every line that streaming failed with switches to polling, and says so, once per line.
    EXPECT_EQ(notices, sent.streamingFailed.load());
    EXPECT_GE(logged[qotest::relayedText(kStreamingFailed)], 1);
    EXPECT_GE(logged[qotest::relayedText(kErrorCode)], 1);
    EXPECT_GE(logged[qotest::relayedText(kUIConnecting)], 1);
    EXPECT_LE(logged[qotest::relayedText(kUIConnecting)], sent.uiConnecting.load());

    // Off the UI thread, each throttle line is either new, and logged, or a repeat, and paused.
    const std::vector<Pause> paused = pauses();
    const int throttleLinesSent = sent.connecting.load() + sent.pollFailed.load();
    const int throttleLinesLogged =
        logged[qotest::relayedText(kConnecting)] + logged[qotest::relayedText(kPollFailed)];
    EXPECT_EQ(static_cast<int>(paused.size()), throttleLinesSent - throttleLinesLogged);
    EXPECT_GT(paused.size(), 0u);
    const std::set<std::int64_t> allowed = {1,   2,   4,   8,    16,   32,  64,
                                            128, 256, 512, 1024, 2048, 3600};
    for (const Pause& pause : paused) {
        EXPECT_EQ(allowed.count(pause.seconds), 1u) << pause.seconds;
        EXPECT_NE(pause.thread, uiThread) << "the UI thread was paused";
    }

    // ---- the readers ---------------------------------------------------------------------------
    EXPECT_EQ(failedReads.load(), 0);

    // ---- the proxy -----------------------------------------------------------------------------
    EXPECT_EQ(falseProxyResults.load(), 0);
    Qo::standin::setProxyServer(kFinalProxy);
    EXPECT_TRUE(m_wrapper->updateLDConfigProxyURI());
    const auto config = ldstandin::configView(ldstandin::lastConfig());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->proxy, kFinalProxy);
    // The proxy is handed over only when it differs from the one the SDK has: never the same
    // text twice in a row, whoever raced whom.
    std::set<std::string> known;
    for (const auto& proxy : kProxies) {
        known.insert(qotest::quoted(proxy));
    }
    known.insert(qotest::quoted(kFinalProxy));
    const auto proxyCalls = qotest::callsNamed("LDConfigSetProxyURI");
    ASSERT_FALSE(proxyCalls.empty());
    for (std::size_t i = 0; i < proxyCalls.size(); ++i) {
        ASSERT_EQ(proxyCalls[i].args.size(), 2u);
        EXPECT_EQ(known.count(proxyCalls[i].args[1]), 1u) << proxyCalls[i].args[1];
        if (i > 0) {
            EXPECT_NE(proxyCalls[i].args[1], proxyCalls[i - 1].args[1]) << "call " << i;
        }
    }
    EXPECT_EQ(proxyCalls.back().args[1], qotest::quoted(kFinalProxy));

    // ---- peer verification ---------------------------------------------------------------------
    EXPECT_EQ(qotest::callsNamed("LDConfigSetVerifyPeer").size(),
              static_cast<std::size_t>(kOptionEvents));
    EXPECT_EQ(config->verifyPeer, lastPolicy);

    EXPECT_THAT(ldstandin::faults(), ::testing::IsEmpty());
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(Qo::standin::bugAlerts(), ::testing::IsEmpty());
}

// Threads that bring the same new line at the same moment: one of them logs it, the others see
// the repeat. Deciding "new" and remembering the line must be one step for this to hold.
TEST_F(StressTest, SameNewLineFromManyThreadsAtOnceIsLoggedOnce) {
    qotest::Barrier barrier(kBurstThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kBurstThreads; ++t) {
        threads.emplace_back([&] {
            for (int burst = 0; burst < kBursts; ++burst) {
                const std::string line = "burst " + std::to_string(burst);
                barrier.arriveAndWait();
                ldstandin::emitLog(4, line.c_str());
                barrier.arriveAndWait();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::map<std::string, int> logged;
    for (const auto& entry : Qo::standin::logEntries()) {
        ++logged[entry.text];
    }
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(kBursts));
    for (int burst = 0; burst < kBursts; ++burst) {
        EXPECT_EQ(logged[qotest::relayedText("burst " + std::to_string(burst))], 1) << burst;
    }
    EXPECT_THAT(pauses(), ::testing::IsEmpty());
}

// Two threads that switch users on one object while they note, on the same object, that a switch
// is due: each switch succeeds and hands its own user over, and the flag is one value, not a torn
// or raced one (ThreadSanitizer sees to the latter under the tsan preset).
TEST_F(StressTest, SwitchingUsersWhileSettingTheFlagFromTwoThreads) {
    qotest::Barrier barrier(kSwitchers);
    std::atomic<int> failedSwitches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSwitchers; ++t) {
        threads.emplace_back([&, t] {
            barrier.arriveAndWait();
            for (int i = 0; i < kSwitches; ++i) {
                m_wrapper->isNeedResetUser(true);
                const std::string key = "switcher-" + std::to_string(t) + "-" + std::to_string(i);
                if (!m_wrapper->resetNewUserContext(key, "[]")) {
                    ++failedSwitches;
                }
                // Either thread may have set or cleared it meanwhile; only the read matters here.
                static_cast<void>(m_wrapper->isNeedResetUser());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(failedSwitches.load(), 0);
    // Each thread's last write was its last switch's clearing.
    EXPECT_FALSE(m_wrapper->isNeedResetUser());
    constexpr std::size_t kTotal = static_cast<std::size_t>(kSwitchers) * kSwitches;
    EXPECT_EQ(qotest::callsNamed("LDUserNew").size(), kTotal);
    EXPECT_EQ(qotest::callsNamed("LDClientIdentify").size(), kTotal);
    // The last hand-over of all is the last of one of the two threads.
    const auto user = ldstandin::clientUser(ldstandin::lastClient());
    ASSERT_TRUE(user.has_value());
    const std::string last = "-" + std::to_string(kSwitches - 1);
    EXPECT_THAT(user->key, ::testing::AnyOf("switcher-0" + last, "switcher-1" + last));

    // Quiet again, the flag is the object's plain note: set, then cleared by a switch.
    m_wrapper->isNeedResetUser(true);
    EXPECT_TRUE(m_wrapper->isNeedResetUser());
    EXPECT_TRUE(m_wrapper->resetNewUserContext("after-the-race", "[]"));
    EXPECT_FALSE(m_wrapper->isNeedResetUser());
    EXPECT_THAT(ldstandin::faults(), ::testing::IsEmpty());
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(Qo::standin::bugAlerts(), ::testing::IsEmpty());
}

}  // namespace
