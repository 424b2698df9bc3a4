// JSON values as the SDK reads them: with the same bounds as every other reader of flag data.

#include "Json.h"

#include <utility>
#include <vector>

#include "flagdata/Json.h"

namespace ldstandin::detail {

json parseJson(const std::string& text) {
    return flagdata::parseJson(text);
}

bool nestedDeeperThan(const json& value, int levels) {
    std::vector<std::pair<const json*, int>> containers;  // with their depth
    if (value.is_structured())
        containers.emplace_back(&value, 1);
    while (!containers.empty()) {
        auto [container, depth] = containers.back();
        containers.pop_back();
        if (depth > levels)
            return true;
        for (const json& item : *container)
            if (item.is_structured())
                containers.emplace_back(&item, depth + 1);
    }
    return false;
}

std::string dump(const json& value) {
    return flagdata::dumpJson(value);
}

}  // namespace ldstandin::detail
