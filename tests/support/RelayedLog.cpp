/*
 * Builds the log entries a suite expects from the relay: an SDK line becomes a narrow entry behind
 * kRelayPrefix, the polling notice a wide one.
 */
#include "support/RelayedLog.h"

namespace qotest {

Qo::standin::LogEntry relayed(Qo::AppLogInforTypes type, const std::string& line) {
    Qo::standin::LogEntry entry;
    entry.type = type;
    entry.wide = false;
    entry.text = relayedText(line);
    return entry;
}

std::string relayedText(const std::string& line) {
    return kRelayPrefix + line;
}

Qo::standin::LogEntry pollingNotice() {
    Qo::standin::LogEntry entry;
    entry.type = Qo::AppLogNotice;
    entry.wide = true;
    // Spelled out in full, so it does not follow kRelayPrefix.
    entry.text = "LaunchDarkly: Set to polling mode";
    return entry;
}

}  // namespace qotest
