#pragma once

// JSON text as the development kit writes it: compact, with any text that is not UTF-8 (a host's
// attribute, a data file's bytes or its path) replaced rather than thrown on. The text is only
// shown, sent or digested, and a throw would end whichever thread was writing it.

#include <string>

#include <nlohmann/json.hpp>

namespace flagdata {

inline std::string dumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace flagdata
