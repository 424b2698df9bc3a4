// The change stream's events as the service writes them.

#include "ofrep/ChangeEvent.h"
#include "flagdata/Json.h"

#include <nlohmann/json.hpp>

namespace ofrep {

std::string refetchEvent(std::uint64_t version, std::int64_t modifiedUnixSeconds) {
    using nlohmann::json;
    json data = {{"type", "refetchEvaluation"}, {"lastModified", modifiedUnixSeconds}};
    return "id: " + std::to_string(version) +
           "\nevent: message\ndata: " + flagdata::dumpJson(data) + "\n\n";
}

std::string heartbeatComment() {
    return ": heartbeat\n\n";
}

}  // namespace ofrep
