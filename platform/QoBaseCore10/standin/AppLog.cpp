// The stand-in's application log and bug alerts: every entry is captured for the tests, and can be
// echoed to stderr for a person watching the host program.

#include <atomic>
#include <cstdio>
#include <ostream>
#include <utility>

#include <qo/ThreadSafety.h>

#include "Internal.h"
#include "QoBaseCore10/AppLog.h"
#include "QoBaseCore10/BugAlert.h"
#include "QoBaseCore10/Standin.h"
#include "qo/NoDestructor.h"

namespace Qo {

namespace {

// The mutex guards both lists. The atomics can be read without it, which lets countOnly() decide
// without locking.
struct LogState {
    qo::Mutex mutex;
    std::vector<standin::LogEntry> entries QO_GUARDED_BY(mutex);
    std::vector<standin::BugAlert> alerts QO_GUARDED_BY(mutex);
    // Counts log entries whether or not they are kept, so it can exceed entries.size() once
    // capture has been off. Bug alerts are not counted.
    std::atomic<std::size_t> count{0};
    std::atomic<bool> capture{true};
    std::atomic<bool> echo{false};
};

LogState& state() {
    static qo::NoDestructor<LogState> s;
    return *s;
}

void echoEntry(const standin::LogEntry& entry) {
    std::string line = standin::severityName(entry.type);
    line += ": ";
    line += entry.text;
    if (entry.extended) {
        line += " [" + entry.function + ":" + std::to_string(entry.line) + "]";
    }
    line += '\n';
    // One write per entry, so lines from several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The common end of the three logging methods. Echoing comes first and outside the lock, so a slow
// stderr does not hold up other threads, and because the entry may be moved away below. Echoed
// lines can therefore appear in another order than the stored entries.
void record(standin::LogEntry&& entry) {
    LogState& s = state();
    if (s.echo.load(std::memory_order_relaxed)) {
        echoEntry(entry);
    }
    const qo::MutexLock lock(s.mutex);
    s.count.fetch_add(1, std::memory_order_relaxed);
    // Asked again here because countOnly() also lets an entry through when only echo is on: it is
    // then printed and counted, but not stored.
    if (s.capture.load(std::memory_order_relaxed)) {
        s.entries.push_back(std::move(entry));
    }
}

// With capture off only the count moves, and nothing is built or allocated.
bool countOnly() {
    // Each entry is counted once: here when this returns true, and the caller must then stop, or
    // in record() when it returns false.
    LogState& s = state();
    if (s.capture.load(std::memory_order_relaxed) || s.echo.load(std::memory_order_relaxed)) {
        return false;
    }
    s.count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Building a std::string from a null pointer is undefined, so a null argument becomes empty text.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

AppLogMgr& AppLogMgr::get() {
    // The host class's constructor is its own; only its accessor may call it.
    static AppLogMgr* const instance = new AppLogMgr;
    return *instance;
}

void AppLogMgr::appLog(AppLogInforTypes type, const std::string& text) {
    if (countOnly()) {
        return;
    }
    standin::LogEntry entry;
    entry.type = type;
    entry.text = text;
    record(std::move(entry));
}

// Text is stored as UTF-8 like that of the narrow overload. `wide` is what still tells the two
// apart, in comparisons and in print.
void AppLogMgr::appLog(AppLogInforTypes type, const std::u16string& text) {
    if (countOnly()) {
        return;
    }
    standin::LogEntry entry;
    entry.type = type;
    entry.wide = true;
    entry.text = standin::detail::toUtf8(text);
    record(std::move(entry));
}

// `extended` marks the entry as coming from here even when the function is empty and the line is
// 0.
void AppLogMgr::appLogEx(AppLogInforTypes type, const std::string& message,
                         const std::string& function, unsigned line) {
    if (countOnly()) {
        return;
    }
    standin::LogEntry entry;
    entry.type = type;
    entry.text = message;
    entry.function = function;
    entry.line = line;
    entry.extended = true;
    record(std::move(entry));
}

// Alerts go to their own list, and turning log capture off does not stop them from being stored.
// The function returns normally, so the caller carries on after the report.
void bugAlertInternal(const char* expression, const char* function, const char* file, int line) {
    standin::BugAlert alert;
    alert.expression = orEmpty(expression);
    alert.function = orEmpty(function);
    alert.file = orEmpty(file);
    alert.line = line;
    LogState& s = state();
    if (s.echo.load(std::memory_order_relaxed)) {
        const std::string text = "bug alert: " + alert.expression + " in " + alert.function + " (" +
                                 alert.file + ":" + std::to_string(alert.line) + ")\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    const qo::MutexLock lock(s.mutex);
    s.alerts.push_back(std::move(alert));
}

namespace standin {

// Every field takes part, so the same text logged through appLog and through appLogEx compares
// unequal.
bool LogEntry::operator==(const LogEntry& other) const {
    return type == other.type && wide == other.wide && text == other.text &&
           function == other.function && line == other.line && extended == other.extended;
}

std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
    out << "{" << severityName(entry.type) << " (" << static_cast<int>(entry.type) << "), "
        << (entry.wide ? "wide" : "narrow") << ", \"" << entry.text << "\"";
    if (entry.extended) {
        // An entry with a function or line but no `extended` flag is not one the logging methods
        // make. It is printed without "appLogEx", so a hand-built expected entry that lacks the
        // flag can be told from a recorded one.
        out << ", appLogEx " << entry.function << ":" << entry.line;
    } else if (!entry.function.empty() || entry.line != 0) {
        out << ", " << entry.function << ":" << entry.line;
    }
    return out << "}";
}

std::vector<LogEntry> logEntries() {
    LogState& s = state();
    const qo::MutexLock lock(s.mutex);
    return s.entries;
}

void clearLog() {
    LogState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.entries.clear();
    // clear() alone keeps the capacity, so this asks for the memory back after a long log.
    s.entries.shrink_to_fit();
    // Reset under the same lock record() holds while it counts and stores, so an entry is not left
    // in the list with its count wiped.
    s.count.store(0);
}

void setLogCapture(bool on) {
    state().capture.store(on);
}

std::size_t logCount() {
    return state().count.load();
}

void setLogEcho(bool on) {
    state().echo.store(on);
}

// There is no default case, so a compiler can warn when an enumerator is added without a name. A
// value outside the four, such as 5, falls through to "unknown".
const char* severityName(AppLogInforTypes type) {
    switch (type) {
        case AppLogError:
            return "error";
        case AppLogWarning:
            return "warning";
        case AppLogNotice:
            return "notice";
        case AppLogDetail:
            return "detail";
    }
    return "unknown";
}

bool BugAlert::operator==(const BugAlert& other) const {
    return expression == other.expression && function == other.function && file == other.file &&
           line == other.line;
}

std::ostream& operator<<(std::ostream& out, const BugAlert& alert) {
    return out << "{bug alert \"" << alert.expression << "\" in " << alert.function << " ("
               << alert.file << ":" << alert.line << ")}";
}

std::vector<BugAlert> bugAlerts() {
    LogState& s = state();
    const qo::MutexLock lock(s.mutex);
    return s.alerts;
}

void clearBugAlerts() {
    LogState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.alerts.clear();
}

namespace detail {

// Echo is left as it was set; only the lists, the count and capture are restored.
void restoreLogDefaults() {
    clearLog();
    clearBugAlerts();
    setLogCapture(true);
}

}  // namespace detail

}  // namespace standin

}  // namespace Qo
