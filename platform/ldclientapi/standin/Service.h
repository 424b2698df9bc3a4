#pragma once

// Where a new client's flag values come from: the network service, the in-process one, or the
// scripted answers.

#include <memory>
#include <string>

#include "Internal.h"

namespace ldstandin::detail {

// The flag source for a new client: the network service when a service URL is set, otherwise the
// in-process service when a data file is set, otherwise the scripted answers. Called with the
// state lock held.
std::unique_ptr<FlagSource> makeSource(LDClient* client);

// A client of the in-process service that serves `dataFile`.
std::unique_ptr<FlagSource> makeInProcessSource(LDClient* client, std::string dataFile);
// A client of the OFREP service at `serviceUrl`.
std::unique_ptr<FlagSource> makeNetworkSource(LDClient* client, std::string serviceUrl);

}  // namespace ldstandin::detail
