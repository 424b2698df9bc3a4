// JSON values as the SDK reads them: with the same bounds as every other reader of flag data.

#include "Json.h"

#include "flagdata/Evaluator.h"

namespace ldstandin::detail {

json parseJson(const std::string& text) {
    return flagdata::parseJson(text);
}

}  // namespace ldstandin::detail
