/*
 * Maps the flag types to their names and back, and JSON values to types.
 */
#include "FlagType.h"

namespace qoflags {

const char* typeName(Type type) {
    switch (type) {
        case Type::Bool:
            return "bool";
        case Type::Int:
            return "int";
        case Type::Double:
            return "double";
        case Type::String:
            return "string";
        case Type::Json:
            return "json";
    }
    return "?";
}

std::optional<Type> parseType(const std::string& name) {
    // Going through typeName keeps both directions in step; letter case counts.
    for (Type type : {Type::Bool, Type::Int, Type::Double, Type::String, Type::Json})
        if (name == typeName(type))
            return type;
    return std::nullopt;
}

Type typeOf(const nlohmann::json& value) {
    if (value.is_boolean())
        return Type::Bool;
    // Must precede is_number, which holds for integers too: 3 is Int, 3.0 is Double.
    if (value.is_number_integer())
        return Type::Int;
    if (value.is_number())
        return Type::Double;
    if (value.is_string())
        return Type::String;
    return Type::Json;
}

}  // namespace qoflags
