#pragma once

// The in-process flag service behind the stand-in SDK.

#include <memory>

#include "Internal.h"

namespace ldstandin::detail {

// The flag source for a new client: the flag service when a data file is set, otherwise the
// scripted answers. Called with the state lock held.
std::unique_ptr<FlagSource> makeSource(LDClient* client);

}  // namespace ldstandin::detail
