#include "Reading.h"

#include <string>

#include <QoBaseCore10/JSONNode.h>

namespace qoflags {

namespace {

using nlohmann::json;

// The two defaults a flag is read with, by type. They differ, so that a flag the client has no
// value for gives the one and then the other.
json defaultFor(Type type, bool second) {
    switch (type) {
        case Type::Bool:
            return second;
        case Type::Int:
            return second ? 1 : 0;
        case Type::Double:
            return second ? 1.0 : 0.0;
        case Type::String:
            return second ? "-" : "";
        case Type::Json:
            return second ? json::array() : json(nullptr);
    }
    return nullptr;
}

// A typed read as the host makes it, with the given default; nothing when the read failed.
std::optional<json> readWith(Qo::LDCSDKWrapper& client, const Flag& flag, const json& fallback) {
    switch (flag.type) {
        case Type::Bool: {
            bool value = false;
            if (client.getBoolVariation(flag.key, value, fallback.get<bool>()))
                return json(value);
            break;
        }
        case Type::Int: {
            int value = 0;
            if (client.getIntVariation(flag.key, value, fallback.get<int>()))
                return json(value);
            break;
        }
        case Type::Double: {
            double value = 0;
            if (client.getDoubleVariation(flag.key, value, fallback.get<double>()))
                return json(value);
            break;
        }
        case Type::String: {
            std::string value;
            if (client.getStringVariation(flag.key, value, fallback.get<std::string>()))
                return json(value);
            break;
        }
        case Type::Json: {
            Qo::JSONNode value;
            if (client.getJSONVariation(flag.key, value, fallback.dump()))
                return json::parse(value.stringify(false), nullptr, false);
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

Reading read(Qo::LDCSDKWrapper& client, const Flag& flag) {
    const json firstDefault = defaultFor(flag.type, false);
    const json secondDefault = defaultFor(flag.type, true);
    std::optional<json> first = readWith(client, flag, firstDefault);
    std::optional<json> second = readWith(client, flag, secondDefault);
    if (!first || !second)
        return {};
    if (*first == firstDefault && *second == secondDefault)
        return {std::nullopt, true};
    return {second, false};
}

}  // namespace qoflags
