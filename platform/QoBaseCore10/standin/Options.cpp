// The stand-in's application options and option-event source.

#include <algorithm>
#include <map>
#include <vector>

#include <qo/ThreadSafety.h>

#include "Internal.h"
#include "QoBaseCore10/ApplicationOptions.h"
#include "QoBaseCore10/OptionEvents.h"
#include "QoBaseCore10/Standin.h"
#include "qo/NoDestructor.h"

namespace Qo {

namespace {

struct OptionsState {
    qo::Mutex mutex;
    std::map<std::u16string, std::u16string> values QO_GUARDED_BY(mutex);
};

OptionsState& options() {
    static qo::NoDestructor<OptionsState> s;
    return *s;
}

// Held for the whole of a delivery, so a site that unsubscribes on another thread (say, from its
// destructor) waits until the delivery is over and is never called once it has unsubscribed. It is
// recursive because a site may unsubscribe, or subscribe another, from inside its own callback.
struct Subscribers {
    qo::RecursiveMutex mutex;
    std::vector<OptionEventSite*> sites QO_GUARDED_BY(mutex);
    std::size_t destroyedWhileSubscribed QO_GUARDED_BY(mutex) = 0;
};

Subscribers& subscribers() {
    static qo::NoDestructor<Subscribers> s;
    return *s;
}

bool contains(const std::vector<OptionEventSite*>& sites, const OptionEventSite* site) {
    return std::find(sites.begin(), sites.end(), site) != sites.end();
}

}  // namespace

// ---- options ------------------------------------------------------------------------------------

ApplicationOptions& ApplicationOptions::get() {
    // The host class's constructor is its own; only its accessor may call it.
    static ApplicationOptions* const instance = new ApplicationOptions;
    return *instance;
}

bool ApplicationOptions::tryGet(const std::u16string& name, std::u16string& value) const {
    OptionsState& s = options();
    const qo::MutexLock lock(s.mutex);
    const auto found = s.values.find(name);
    if (found == s.values.end()) {
        return false;
    }
    value = found->second;
    return true;
}

// ---- option events ------------------------------------------------------------------------------

OptionBase::OptionBase(std::string id) : m_id(std::move(id)) {}
OptionBase::~OptionBase() = default;
const std::string& OptionBase::id() const {
    return m_id;
}

OptionEvent::OptionEvent(OptionBase* option) : m_option(option) {}
OptionBase* OptionEvent::option() const {
    return m_option;
}

OptionsEvent::OptionsEvent() = default;

EventSite::EventSite() = default;
EventSite::~EventSite() = default;

OptionEventSite::OptionEventSite() = default;

OptionEventSite::~OptionEventSite() {
    // A site that forgot to unsubscribe would leave a dangling pointer behind; drop it, and count
    // it so that a test can tell.
    Subscribers& s = subscribers();
    const qo::RecursiveMutexLock lock(s.mutex);
    const auto found = std::find(s.sites.begin(), s.sites.end(), this);
    if (found != s.sites.end()) {
        s.sites.erase(found);
        ++s.destroyedWhileSubscribed;
    }
}

void OptionEventSite::optionValueChanged(OptionEvent*) {}
void OptionEventSite::onOptionsSaved(OptionsEvent*) {}
void OptionEventSite::onOptionsCloudMigration(OptionsEvent*) {}
void OptionEventSite::onOptionsReloaded(OptionsEvent*) {}

OptionEventSource& OptionEventSource::get() {
    // The host class's constructor is its own; only its accessor may call it.
    static OptionEventSource* const instance = new OptionEventSource;
    return *instance;
}

void OptionEventSource::subscribe(OptionEventSite* site) {
    if (site == nullptr) {
        return;
    }
    Subscribers& s = subscribers();
    const qo::RecursiveMutexLock lock(s.mutex);
    if (!contains(s.sites, site)) {
        s.sites.push_back(site);
    }
}

void OptionEventSource::unsubscribe(OptionEventSite* site) {
    Subscribers& s = subscribers();
    const qo::RecursiveMutexLock lock(s.mutex);
    const auto found = std::find(s.sites.begin(), s.sites.end(), site);
    if (found != s.sites.end()) {
        s.sites.erase(found);
    }
}

namespace standin {

void setOption(const std::u16string& name, const std::u16string& value) {
    OptionsState& s = options();
    const qo::MutexLock lock(s.mutex);
    s.values[name] = value;
}

void eraseOption(const std::u16string& name) {
    OptionsState& s = options();
    const qo::MutexLock lock(s.mutex);
    s.values.erase(name);
}

void deliverOptionChanged(const std::string& optionId) {
    OptionBase option(optionId);
    OptionEvent event(&option);
    deliverOptionEvent(&event);
}

void deliverOptionEvent(OptionEvent* event) {
    Subscribers& s = subscribers();
    const qo::RecursiveMutexLock lock(s.mutex);
    // Walk a copy, since a site may unsubscribe (itself or another) from inside its callback; ask
    // the live list before each call, so an unsubscribed site is skipped.
    const std::vector<OptionEventSite*> snapshot = s.sites;
    for (OptionEventSite* site : snapshot) {
        if (contains(s.sites, site)) {
            site->optionValueChanged(event);
        }
    }
}

std::size_t subscriberCount() {
    Subscribers& s = subscribers();
    const qo::RecursiveMutexLock lock(s.mutex);
    return s.sites.size();
}

bool isSubscribed(const OptionEventSite* site) {
    Subscribers& s = subscribers();
    const qo::RecursiveMutexLock lock(s.mutex);
    return contains(s.sites, site);
}

std::size_t sitesDestroyedWhileSubscribed() {
    Subscribers& s = subscribers();
    const qo::RecursiveMutexLock lock(s.mutex);
    return s.destroyedWhileSubscribed;
}

void reset() {
    detail::restoreLogDefaults();
    detail::restoreAnalyticsDefaults();
    OptionsState& s = options();
    const qo::MutexLock lock(s.mutex);
    s.values.clear();
}

}  // namespace standin

}  // namespace Qo
