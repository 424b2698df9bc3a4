// The stand-in's proxy lookup and peer-verification policy, both set by the tests.

#include <atomic>

#include <qo/ThreadSafety.h>

#include "QoBase10/Network.h"
#include "QoBase10/Standin.h"
#include "qo/NoDestructor.h"

namespace Qo {

namespace {

// The mutex guards the proxy and the query list. The two atomics stand outside it, so asking the
// verification policy never waits for a proxy lookup.
struct NetworkState {
    qo::Mutex mutex;
    std::string proxy QO_GUARDED_BY(mutex);
    std::vector<std::string> queries QO_GUARDED_BY(mutex);
    std::atomic<bool> verify{true};
    std::atomic<int> verifyQueries{0};
};

NetworkState& state() {
    static qo::NoDestructor<NetworkState> s;
    return *s;
}

}  // namespace

// The instance is allocated once and never freed, so the reference stays good until the process
// ends.
ProxyManager& ProxyManager::get() {
    // The host class's constructor is its own; only its accessor may call it.
    static ProxyManager* const instance = new ProxyManager;
    return *instance;
}

// The URL is only recorded. Whatever it is, the answer is the one proxy last set.
std::string ProxyManager::proxyServer(const std::string& url) const {
    NetworkState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.queries.push_back(url);
    return s.proxy;
}

bool PeerVerify::shouldPerformPeerVerification() {
    NetworkState& s = state();
    s.verifyQueries.fetch_add(1);
    return s.verify.load();
}

namespace standin {

void setProxyServer(const std::string& proxy) {
    NetworkState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.proxy = proxy;
}

// Returns a copy made under the lock, so the caller can walk it while other threads add queries.
std::vector<std::string> proxyQueries() {
    NetworkState& s = state();
    const qo::MutexLock lock(s.mutex);
    return s.queries;
}

void setPeerVerification(bool verify) {
    state().verify.store(verify);
}

int peerVerificationQueries() {
    return state().verifyQueries.load();
}

// Policy readers take no lock, so one running alongside may see the flag restored before its count
// is zeroed.
void resetNetwork() {
    NetworkState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.proxy.clear();
    s.queries.clear();
    s.verify.store(true);
    s.verifyQueries.store(0);
}

}  // namespace standin

}  // namespace Qo
