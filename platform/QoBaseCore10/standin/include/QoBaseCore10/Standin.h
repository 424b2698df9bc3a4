#pragma once

// Control surface of the QoBaseCore10 stand-in, for tests and the host program. Everything here is
// thread-safe. Captures are plain values that print readably in a failed assertion.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "QoBaseCore10/Analytics.h"
#include "QoBaseCore10/AppLog.h"
#include "QoBaseCore10/Export.h"
#include "QoBaseCore10/OptionEvents.h"

namespace Qo::standin {

// ---- application log ----------------------------------------------------------------------------

struct QOBASECORE10_API LogEntry {
    AppLogInforTypes type = AppLogNotice;
    bool wide = false;      // written with the wide-text appLog
    std::string text;       // narrow text as given; wide text converted to UTF-8
    std::string function;   // appLogEx only, else empty
    unsigned line = 0;      // appLogEx only, else 0
    bool extended = false;  // written with appLogEx

    bool operator==(const LogEntry& other) const;
};
QOBASECORE10_API std::ostream& operator<<(std::ostream& out, const LogEntry& entry);

QOBASECORE10_API std::vector<LogEntry> logEntries();
QOBASECORE10_API void clearLog();
// Off: entries are counted but not kept, so long runs use no memory.
QOBASECORE10_API void setLogCapture(bool on);
QOBASECORE10_API std::size_t logCount();
// Echo each entry to stderr as "<severity>: <text>" (severity names: error, warning, notice,
// detail), an appLogEx entry followed by " [<function>:<line>]". Bug alerts echo as "bug alert:
// <expression> in <function> (<file>:<line>)".
QOBASECORE10_API void setLogEcho(bool on);
QOBASECORE10_API const char* severityName(AppLogInforTypes type);

// ---- bug alerts ---------------------------------------------------------------------------------

struct QOBASECORE10_API BugAlert {
    std::string expression;
    std::string function;
    std::string file;
    int line = 0;

    bool operator==(const BugAlert& other) const;
};
QOBASECORE10_API std::ostream& operator<<(std::ostream& out, const BugAlert& alert);

QOBASECORE10_API std::vector<BugAlert> bugAlerts();
QOBASECORE10_API void clearBugAlerts();

// ---- analytics ----------------------------------------------------------------------------------

struct TrackedEvent {
    Analytics::Report report;
    bool immediate = false;
};
QOBASECORE10_API std::ostream& operator<<(std::ostream& out, const TrackedEvent& event);

QOBASECORE10_API std::vector<TrackedEvent> trackedEvents();
QOBASECORE10_API void clearTrackedEvents();

// ---- application options and option events ------------------------------------------------------

QOBASECORE10_API void setOption(const std::u16string& name, const std::u16string& value);
QOBASECORE10_API void eraseOption(const std::u16string& name);

// Delivers optionValueChanged for an option with this id to every subscribed site, on the calling
// thread. A site may unsubscribe from inside the delivery.
QOBASECORE10_API void deliverOptionChanged(const std::string& optionId);
// The same with an event the caller made, which may be null or carry no option.
QOBASECORE10_API void deliverOptionEvent(OptionEvent* event);
QOBASECORE10_API std::size_t subscriberCount();
QOBASECORE10_API bool isSubscribed(const OptionEventSite* site);
// Sites destroyed while still subscribed. The stand-in drops them so it never calls a dead site,
// which would otherwise hide a missing unsubscribe: tests read this count instead.
QOBASECORE10_API std::size_t sitesDestroyedWhileSubscribed();

// Clears every capture and setting above and turns log capture back on (subscriptions and the
// echo choice stay).
QOBASECORE10_API void reset();

}  // namespace Qo::standin
