#pragma once

#include "QoBaseCore10/Export.h"

namespace Qo {

// Reports a state that must not occur. It returns, and the caller goes on.
QOBASECORE10_API void bugAlertInternal(const char* expression, const char* function,
                                       const char* file, int line);

}  // namespace Qo
