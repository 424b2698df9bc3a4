// A host that returns from main while every entry point of the library is in use on other threads.
// SDK threads log (one of them parked inside a relay pause), report the end of the start-up and
// call flag listeners; host threads deliver option events, refresh the proxy, read flags and
// register listeners. The process must exit cleanly: exit status 0, no crash, no sanitizer report.
//
//   log_relay_exit never-deleted | static
//
// never-deleted: the wrapper is made with new and never deleted, so it stays subscribed to option
//   events through the whole exit.
// static: the wrapper is a static object, whose destructor ends the subscription while the exit
//   handlers run.
//
// The exit handlers are held twice while every worker goes round its loop again: first where a
// static wrapper still lives but whatever the library built on first use while the workers ran is
// destroyed already, then where a static wrapper is gone too, and so is whatever the library built
// while the wrapper started. Without the holds a fault there shows only when the scheduler happens
// to run a worker at that very moment.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/JSONNode.h>
#include <QoBaseCore10/OptionEvents.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <ldclientapi/Standin.h>

namespace {

// Everything the workers share is made with new and never destroyed: they run until the process
// ends.
struct Parking {
    std::mutex mutex;
    std::condition_variable never;
    std::atomic<bool> parked{false};
};
Parking* const g_parking = new Parking;

// How a host keeps its own threads off a wrapper it destroys: before the wrapper goes, member calls
// stop and the ones already under way are waited for. Events from the host's event source and
// everything the SDK's threads do keep coming regardless.
class MemberCalls {
public:
    template <typename Call>
    void make(Call&& call) {
        m_inside.fetch_add(1);
        if (m_open.load()) {
            call();
        }
        m_inside.fetch_sub(1);
    }
    void stop() {
        m_open.store(false);
        while (m_inside.load() != 0) {
            std::this_thread::yield();
        }
    }

private:
    std::atomic<bool> m_open{true};
    std::atomic<int> m_inside{0};
};
MemberCalls* const g_memberCalls = new MemberCalls;
Qo::LDCSDKWrapper* g_wrapper = nullptr;

// Destroyed just before a static wrapper, as a host stops its threads' use of an object before the
// object goes.
struct StopMemberCalls {
    ~StopMemberCalls() { g_memberCalls->stop(); }
};

// Rounds each worker has gone through its loop.
struct Worker {
    const char* name;
    std::atomic<long> rounds{0};
};
std::vector<Worker*>* const g_workers = new std::vector<Worker*>;

// Holds the exit at this point until every worker has gone round again a good many times. A worker
// that cannot is stuck: the process ends with a failure rather than hang in its exit.
class HoldExit {
public:
    explicit HoldExit(const char* where) : m_where(where) {}
    ~HoldExit() {
        constexpr long kRounds = 200;
        std::vector<long> start;
        for (const Worker* worker : *g_workers) {
            start.push_back(worker->rounds.load());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (std::size_t i = 0; i < g_workers->size(); ++i) {
            while ((*g_workers)[i]->rounds.load() < start[i] + kRounds) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "%s: worker \"%s\" stopped going round\n", m_where,
                                 (*g_workers)[i]->name);
                    std::_Exit(1);
                }
                std::this_thread::yield();
            }
        }
    }
    HoldExit(const HoldExit&) = delete;
    HoldExit& operator=(const HoldExit&) = delete;

private:
    const char* m_where;
};

template <typename Body>
void startWorker(const char* name, Body body) {
    auto* worker = new Worker{name};
    g_workers->push_back(worker);
    std::thread([worker, body]() mutable {
        for (long round = 0;; ++round) {
            body(round);
            worker->rounds.fetch_add(1);
        }
    }).detach();
}

const char* const kFlagKey = "exit-flag";
constexpr int kListenersPerWorker = 8;

void onFlagChange(const char* flagKey, int) {
    // A listener that reads the flag it heard about, as a host's would.
    const std::string key(flagKey);
    g_memberCalls->make([&] { g_wrapper->isFlagEnabled(key, false); });
}

// SDK threads: new lines, repeats and streaming failures, none of which pause.
void startLoggers() {
    static const char* const names[] = {"logger 0", "logger 1", "logger 2", "logger 3"};
    for (const char* name : names) {
        startWorker(name, [own = std::string(name)](long round) {
            const std::string line = own + " line " + std::to_string(round % 7);
            ldstandin::emitLog(4, line.c_str());
            ldstandin::emitLog(4, line.c_str());
            ldstandin::emitLog(2, "streaming failed with recoverable error, backing off");
        });
    }
}

// The host's event source: the verification option under its own id and in another case, an event
// without an option and none at all, while the policy's answer flips.
void startOptionEvents() {
    for (const char* name : {"option events 0", "option events 1"}) {
        startWorker(name, [](long round) {
            Qo::standin::setPeerVerification(round % 2 == 0);
            Qo::standin::deliverOptionChanged("SSLVerifyPeerOptionId");
            Qo::standin::deliverOptionChanged("sslverifypeeroptionid");
            Qo::OptionEvent empty(nullptr);
            Qo::standin::deliverOptionEvent(&empty);
            Qo::standin::deliverOptionEvent(nullptr);
        });
    }
}

// Proxy refreshes with a proxy that changes each time, so that the SDK is given each one.
void startProxyRefreshes() {
    startWorker("proxy refreshes", [](long round) {
        // The proxy manager keeps every query: forget them now and then.
        if (round % 1000 == 0) {
            Qo::standin::resetNetwork();
        }
        Qo::standin::setProxyServer(round % 2 == 0 ? "http://127.0.0.1:3128" : "");
        g_memberCalls->make([] { g_wrapper->updateLDConfigProxyURI(); });
    });
}

void startReads() {
    startWorker("reads", [](long) {
        g_memberCalls->make([] {
            bool flag = false;
            g_wrapper->getBoolVariation(kFlagKey, flag, false);
            int number = 0;
            g_wrapper->getIntVariation(kFlagKey, number, 0);
            double real = 0;
            g_wrapper->getDoubleVariation(kFlagKey, real, 0);
            std::string text;
            g_wrapper->getStringVariation(kFlagKey, text, "default");
            Qo::JSONNode node;
            g_wrapper->getJSONVariation(kFlagKey, node, "{}");
            g_wrapper->isFlagEnabled(kFlagKey, true);
            g_wrapper->isLDClientReady();
            g_wrapper->isInitialized();
            g_wrapper->isOffline();
        });
    });
}

// A few registrations, then flag changes that call the listeners, as the SDK's threads do.
void startListeners() {
    startWorker("listeners", [](long round) {
        if (round < kListenersPerWorker) {
            g_memberCalls->make([] { g_wrapper->registerFlagListener(kFlagKey, onFlagChange); });
        }
        ldstandin::emitFlagChange(kFlagKey, static_cast<int>(round % 2));
    });
}

// The SDK reporting how the start-up ended.
void startStatusReports() {
    startWorker("status", [](long round) { ldstandin::emitStatus(static_cast<int>(round % 2)); });
}

}  // namespace

int main(int argc, char** argv) {
    const bool isStatic = argc == 2 && std::strcmp(argv[1], "static") == 0;
    if (argc != 2 || (!isStatic && std::strcmp(argv[1], "never-deleted") != 0)) {
        std::fputs("usage: log_relay_exit never-deleted|static\n", stderr);
        return 2;
    }

    Qo::standin::setOption(u"applicationType", u"staging");
    ldstandin::Script script;
    script.initialized = false;
    ldstandin::setScript(script);
    ldstandin::setFlag(kFlagKey, true);
    // Long runs: count, but keep nothing.
    ldstandin::setJournaling(false);
    Qo::standin::setLogCapture(false);

    // Statics are destroyed in the reverse order of their construction: this hold comes after the
    // wrapper's destructor, the one below before it.
    static HoldExit withTheWrapperGone("second hold, where a static wrapper is gone");
    if (isStatic) {
        static Qo::LDCSDKWrapper wrapper("", "[]", false);
        static StopMemberCalls stopMemberCalls;
        g_wrapper = &wrapper;
    } else {
        g_wrapper = new Qo::LDCSDKWrapper("", "[]", false);
    }
    static HoldExit whileTheWrapperLives("first hold, where a static wrapper still lives");
    if (ldstandin::installedLogger() == nullptr || !g_wrapper->isLDClientReady()) {
        std::fputs("the start-up made no client\n", stderr);
        return 1;
    }

    Qo::MonotonicSleep::setHook([](std::int64_t) {
        std::unique_lock<std::mutex> lock(g_parking->mutex);
        g_parking->parked.store(true);
        g_parking->never.wait(lock, [] { return false; });
    });
    std::thread([] {
        for (;;) {
            ldstandin::emitLog(4, "connecting to stream");
        }
    }).detach();
    startLoggers();
    startOptionEvents();
    startProxyRefreshes();
    startReads();
    startListeners();
    startStatusReports();

    // Return only once the pause has begun and every worker is well under way.
    for (;;) {
        bool running = g_parking->parked.load();
        for (const Worker* worker : *g_workers) {
            running = running && worker->rounds.load() >= 1000;
        }
        if (running) {
            break;
        }
        std::this_thread::yield();
    }
    return 0;
}
