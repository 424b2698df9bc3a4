// The choice of flag source for each new client.

#include "Service.h"

#include "ServiceSettings.h"

namespace ldstandin::detail {

std::unique_ptr<FlagSource> makeSource(LDClient* client) {
    std::string serviceUrl = currentServiceUrl();
    if (!serviceUrl.empty())
        return makeNetworkSource(client, std::move(serviceUrl));
    std::string dataFile = currentDataFile();
    if (!dataFile.empty())
        return makeInProcessSource(client, std::move(dataFile));
    return makeScriptedSource();
}

}  // namespace ldstandin::detail
