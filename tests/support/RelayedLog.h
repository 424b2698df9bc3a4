#pragma once

// The host log as the SDK log relay writes it, for comparing with what a suite captured.

#include <string>

#include <QoBaseCore10/AppLog.h>
#include <QoBaseCore10/Standin.h>

namespace qotest {

// What the relay puts before every SDK line.
inline constexpr const char* kRelayPrefix = "LaunchDarkly: ";

// The narrow entry the relay writes for an SDK line, at this host log type.
Qo::standin::LogEntry relayed(Qo::AppLogInforTypes type, const std::string& line);
// Its text alone.
std::string relayedText(const std::string& line);
// The relay's wide notice that it switched the configuration to polling.
Qo::standin::LogEntry pollingNotice();

}  // namespace qotest
