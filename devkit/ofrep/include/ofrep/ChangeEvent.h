#pragma once

// What a flag service writes down an open change stream, from the service's side; the client's
// reader is EventStream.h, and readNotification in Ofrep.h reads an event's data.

#include <cstdint>
#include <string>

namespace ofrep {

// One server-sent event telling clients to evaluate again, identified by the data version.
std::string refetchEvent(std::uint64_t version, std::int64_t modifiedUnixSeconds);

// A comment line that keeps an idle stream (and any proxy on its way) from timing out.
std::string heartbeatComment();

}  // namespace ofrep
