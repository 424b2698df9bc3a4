// The stand-in's usage analytics: every report is kept for the tests.

#include <ostream>

#include <qo/ThreadSafety.h>

#include "Internal.h"
#include "QoBaseCore10/Analytics.h"
#include "QoBaseCore10/Standin.h"
#include "qo/NoDestructor.h"

namespace Qo {

namespace {

// Reports in the order they took the mutex, which is also the order trackedEvents() returns.
struct AnalyticsState {
    qo::Mutex mutex;
    std::vector<standin::TrackedEvent> events QO_GUARDED_BY(mutex);
};

AnalyticsState& state() {
    static qo::NoDestructor<AnalyticsState> s;
    return *s;
}

}  // namespace

Analytics::Report::Report() : source(u"QoBaseCore10") {}

// The event is copied before the lock is taken, which keeps the locked part to one push, and the
// caller may change its report afterwards. `immediate` is only stored: nothing is sent or batched
// here.
void Analytics::trackEvent(const Report& report, bool immediate) {
    standin::TrackedEvent event;
    event.report = report;
    event.immediate = immediate;
    AnalyticsState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.events.push_back(std::move(event));
}

namespace standin {

// Prints the fields in their declared order with empty ones as "", so a value put in the wrong
// field shows up by its position.
std::ostream& operator<<(std::ostream& out, const TrackedEvent& event) {
    const Analytics::Report& r = event.report;
    return out << "{usage report \"" << detail::toUtf8(r.eventName) << "\", \""
               << detail::toUtf8(r.category) << "\", \"" << detail::toUtf8(r.component) << "\", \""
               << detail::toUtf8(r.detail) << "\", \"" << detail::toUtf8(r.source) << "\""
               << (event.immediate ? ", immediate" : ", batched") << "}";
}

// The copy is a snapshot: later reports and clearTrackedEvents() do not alter it.
std::vector<TrackedEvent> trackedEvents() {
    AnalyticsState& s = state();
    const qo::MutexLock lock(s.mutex);
    return s.events;
}

void clearTrackedEvents() {
    AnalyticsState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.events.clear();
}

namespace detail {

void restoreAnalyticsDefaults() {
    clearTrackedEvents();
}

}  // namespace detail

}  // namespace standin

}  // namespace Qo
