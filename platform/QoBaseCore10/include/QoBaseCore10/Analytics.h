#pragma once

#include <string>

#include "QoBaseCore10/Export.h"

namespace Qo {

// The host's usage analytics.
class QOBASECORE10_API Analytics {
public:
    // One usage event. Fields are in the order the host's analytics back end reads them.
    struct QOBASECORE10_API Report {
        // Every field empty except `source`, which names the reporting library ("QoBaseCore10" in
        // the stand-in): a caller sets the fields it means and leaves the others alone.
        Report();

        std::u16string eventName;  // first field: what happened
        std::u16string category;   // second field
        std::u16string component;  // third field: the part of the product it happened in
        std::u16string detail;     // fourth field
        std::u16string source;     // fifth field: who reports it
    };

    // `immediate`: send now rather than with the next batch.
    static void trackEvent(const Report& report, bool immediate);

    Analytics() = delete;
};

}  // namespace Qo
