#pragma once

#include <string>

#include "QoBaseCore10/Export.h"

namespace Qo {

// The host's application options, by wide name.
class QOBASECORE10_API ApplicationOptions {
public:
    static ApplicationOptions& get();

    // True when the option exists; `value` is then replaced by its value, else left as it was.
    bool tryGet(const std::u16string& name, std::u16string& value) const;

private:
    ApplicationOptions() = default;
};

}  // namespace Qo
