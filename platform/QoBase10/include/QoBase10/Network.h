#pragma once

#include <string>

#if defined(QOBASE10_BUILDING)
#define QOBASE10_API __attribute__((visibility("default")))
#else
#define QOBASE10_API
#endif

namespace Qo {

// The host's choice of proxy per destination. Reached through get() at each use; never kept.
class QOBASE10_API ProxyManager {
public:
    static ProxyManager& get();

    // The proxy to use for `url`, empty when the connection goes direct.
    std::string proxyServer(const std::string& url) const;

private:
    ProxyManager() = default;
};

// The host's TLS policy.
class QOBASE10_API PeerVerify {
public:
    // True when TLS peers are to be verified.
    static bool shouldPerformPeerVerification();

    PeerVerify() = delete;
};

}  // namespace Qo
