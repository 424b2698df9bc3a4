/*
 * Starts one wrapper on the first call to an accessor that needs it, and keeps its handles and any
 * start error in a static record. Later calls read that same record, so a failed start is not
 * retried.
 */
#include "BenchClient.h"

#include <QoBaseCore10/Standin.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <ldclientapi/Standin.h>

#include <atomic>

namespace qobench {
namespace {

std::atomic<std::uint64_t> g_pauses{0};

struct Started {
    Qo::LDCSDKWrapper* wrapper = nullptr;
    LDClient* client = nullptr;
    LDConfig* config = nullptr;
    std::string error;
};

const Started& started() {
    static const Started s = [] {
        Started s;
        // These settings come before the wrapper is constructed, so that its start already runs
        // under them.
        ldstandin::setJournaling(false);
        Qo::standin::setLogCapture(false);
        Qo::standin::setLogEcho(false);
        // No benchmark may ever wait out a relay pause.
        Qo::MonotonicSleep::setHook([](std::int64_t) { g_pauses.fetch_add(1); });
        Qo::standin::setOption(u"applicationType", u"staging");
        // Never destroyed: the client stays up until the process ends, as in a host.
        s.wrapper = new Qo::LDCSDKWrapper("bench-user", "[]", false);
        s.client = ldstandin::lastClient();
        s.config = ldstandin::lastConfig();
        if (!s.wrapper->isLDClientReady() || s.client == nullptr || s.config == nullptr) {
            s.error = "the wrapper started no client (is applicationType's profile key valid?)";
        }
        return s;
    }();
    return s;
}

}  // namespace

// The reference is valid even after a failed start, since the wrapper object exists either way;
// startError() tells the two apart.
Qo::LDCSDKWrapper& wrapper() {
    return *started().wrapper;
}
LDClient* client() {
    return started().client;
}
LDConfig* config() {
    return started().config;
}
const std::string& startError() {
    return started().error;
}
std::uint64_t pausesRequested() {
    return g_pauses.load();
}

}  // namespace qobench
