#pragma once

// Control surface of the QoBase10 stand-in. Thread-safe.

#include <string>
#include <vector>

#include "QoBase10/Network.h"

namespace Qo::standin {

// The proxy returned for every URL; empty (the default) means direct.
QOBASE10_API void setProxyServer(const std::string& proxy);
// Every URL the proxy manager was asked about, in order.
QOBASE10_API std::vector<std::string> proxyQueries();

// The peer-verification policy's answer; true by default.
QOBASE10_API void setPeerVerification(bool verify);
QOBASE10_API int peerVerificationQueries();

QOBASE10_API void resetNetwork();

}  // namespace Qo::standin
