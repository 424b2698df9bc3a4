#pragma once

// Helpers shared by the stand-in's translation units; not part of any interface.

#include <string>

namespace Qo::standin::detail {

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD, so a malformed host text still logs.
std::string toUtf8(const std::u16string& text);

// Each unit's part of reset().
void restoreLogDefaults();
void restoreAnalyticsDefaults();

}  // namespace Qo::standin::detail
