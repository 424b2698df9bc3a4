#pragma once

// Who may reach the admin API and the console. A loopback peer, as before; and, since the console
// puts a browser in front of the admin API, only through a loopback host name and from no other
// web origin: a page elsewhere that the developer has open could otherwise stage outages through
// their browser (a plain form post), or read the flags after pointing its own name at 127.0.0.1.

#include <optional>
#include <string>

#include "Endpoints.h"

namespace flagservice {

// 403 for a request that may not reach the admin API or the console; nothing when it may.
std::optional<Action> adminRefusal(const Request& request, const std::string& peerAddress);

}  // namespace flagservice
