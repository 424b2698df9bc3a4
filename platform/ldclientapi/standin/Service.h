#pragma once

// The in-process flag service behind the stand-in SDK.

#include <memory>

#include "Internal.h"

namespace ldstandin::detail {

// The flag source for a new client: the flag service when a data file is set, otherwise the
// scripted answers.
std::unique_ptr<FlagSource> makeSource(LDClient* client) QO_REQUIRES(State::mutex);

}  // namespace ldstandin::detail
