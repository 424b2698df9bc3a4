#pragma once

#include <string>

#include "QoBaseCore10/Export.h"

namespace Qo {

// One host option, as an option event names it.
class QOBASECORE10_API OptionBase {
public:
    explicit OptionBase(std::string id);
    virtual ~OptionBase();

    const std::string& id() const;

private:
    std::string m_id;
};

// One option changed. `option()` may be null: the host does not promise an event always carries
// one.
class QOBASECORE10_API OptionEvent {
public:
    explicit OptionEvent(OptionBase* option);

    OptionBase* option() const;

private:
    OptionBase* m_option;
};

// The options as a whole were saved, migrated or reloaded.
class QOBASECORE10_API OptionsEvent {
public:
    OptionsEvent();
};

class QOBASECORE10_API EventSite {
public:
    virtual ~EventSite();

protected:
    EventSite();
    EventSite(const EventSite&) = default;
    EventSite& operator=(const EventSite&) = default;
};

// Something that receives option events while subscribed to the OptionEventSource. The slot order
// of the virtual operations is part of the host's binary interface.
class QOBASECORE10_API OptionEventSite : public EventSite {
public:
    ~OptionEventSite() override;
    virtual void optionValueChanged(OptionEvent* event);
    virtual void onOptionsSaved(OptionsEvent* event);
    virtual void onOptionsCloudMigration(OptionsEvent* event);
    virtual void onOptionsReloaded(OptionsEvent* event);

protected:
    OptionEventSite();
};

// The host's source of option events. Reached through get() at each use; never kept.
class QOBASECORE10_API OptionEventSource {
public:
    static OptionEventSource& get();

    void subscribe(OptionEventSite* site);
    void unsubscribe(OptionEventSite* site);

private:
    OptionEventSource() = default;
};

}  // namespace Qo
