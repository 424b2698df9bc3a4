// JSON values as the SDK reads them: with the same bounds as every other reader of flag data.

#include "Json.h"

#include "flagdata/Evaluator.h"

namespace ldstandin::detail {

json parseJson(const std::string& text) {
    return flagdata::parseJson(text);
}

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ldstandin::detail
