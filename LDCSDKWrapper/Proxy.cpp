// Keeps the configuration's proxy in line with the host's choice for the flag service.

#include "Proxy.h"

#include <atomic>
#include <cstdint>
#include <string>

#include <QoBase10/Network.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/ldapi.h>
#include <qo/ThreadSafety.h>

#include "LDCSDKWrapperSettings.h"
#include "LDCSDKWrapperState.h"
#include "qo/NoDestructor.h"

namespace Qo {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

struct LastProxy {
    // Compare, store and hand-over are one step, so that the stored hash always belongs to the
    // proxy the SDK has.
    qo::Mutex mutex;
    // The hash of the proxy text last given to the SDK. The offset basis is the hash of the empty
    // text: while the host has no proxy, the SDK is not bothered.
    std::atomic<std::uint64_t> hash QO_GUARDED_BY(mutex){kFnvOffsetBasis};
};

LastProxy& lastProxy() {
    static qo::NoDestructor<LastProxy> last;
    return *last;
}

std::uint64_t fnv1a64(const std::string& text) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

// Made once: the proxy manager takes the URL as a string, and a refresh should not build it anew.
const std::string& streamingEndpointURL() {
    static const qo::NoDestructor<std::string> url(settings::kStreamingEndpointURL);
    return *url;
}

}  // namespace

void forgetLastProxy() {
    LastProxy& last = lastProxy();
    const qo::MutexLock lock(last.mutex);
    last.hash.store(kFnvOffsetBasis);
}

bool LDCSDKWrapper::updateLDConfigProxyURI() {
    LDConfig* config = currentConfig();
    if (config == nullptr) {
        return false;
    }
    try {
        // The host's answer goes to the SDK as it is: it knows its proxy syntax, we do not.
        const std::string proxy = ProxyManager::get().proxyServer(streamingEndpointURL());
        const std::uint64_t hash = fnv1a64(proxy);

        LastProxy& last = lastProxy();
        const qo::MutexLock lock(last.mutex);
        if (last.hash.load() != hash) {
            last.hash.store(hash);
            LDConfigSetProxyURI(config, proxy.c_str());
        }
    } catch (...) {
        // Out of memory asking the host: the configuration keeps the proxy it has.
    }
    return true;
}

}  // namespace Qo
