#pragma once

// The five types a host reads a flag as, and the flags a command reads.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qoflags {

enum class Type { Bool, Int, Double, String, Json };

const char* typeName(Type type);
std::optional<Type> parseType(const std::string& name);
// The type a host would read a value of the data file as.
Type typeOf(const nlohmann::json& value);

struct Flag {
    std::string key;
    Type type = Type::String;
};

// A flag named on the command line; without a type, the data decides.
struct Requested {
    std::string key;
    std::optional<Type> type;
};

}  // namespace qoflags
