#pragma once

// The host's callbacks as the SDK calls them.

#include <string>

namespace ldstandin::detail {

// Lines of the SDK's own, through the installed logger when its threshold lets them through.
void log(int level, const std::string& line);

}  // namespace ldstandin::detail
