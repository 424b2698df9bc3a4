#pragma once

// Where a new client's flag values come from: the in-process service, or the scripted answers.

#include <memory>
#include <string>

#include "Internal.h"

namespace ldstandin::detail {

// The flag source for a new client: the in-process service when a data file is set, otherwise the
// scripted answers. Called with the state lock held.
std::unique_ptr<FlagSource> makeSource(LDClient* client);

// A client of the in-process service that serves `dataFile`.
std::unique_ptr<FlagSource> makeInProcessSource(LDClient* client, std::string dataFile);

}  // namespace ldstandin::detail
