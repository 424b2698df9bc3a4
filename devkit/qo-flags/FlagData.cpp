/*
 * Reduces the flag data file to a map from flag key to type, and picks from it the flags a command
 * reads. The values are not kept: commands read them through the client.
 */
#include "FlagData.h"

#include <flagdata/File.h>

namespace qoflags {

FlagData loadFlagData(const std::string& path) {
    FlagData data;
    flagdata::File file = flagdata::load(path);
    if (!file.error.empty()) {
        data.error = file.error;
        return data;
    }
    for (const auto& [key, definition] : file.flags.items()) {
        if (!definition.is_object())
            continue;
        // A plain value takes precedence: variants beside it are not looked at.
        if (definition.contains("value")) {
            data.flags[key] = typeOf(definition["value"]);
            continue;
        }
        // A flag of named variants has the type of its default variant's value, or, for a
        // rollout, of its first variant's.
        auto variants = definition.find("variants");
        // Without a usable variant there is no type to tell, so the flag stays out of the map.
        if (variants == definition.end() || !variants->is_object() || variants->empty())
            continue;
        auto fallback = definition.find("defaultVariant");
        if (fallback != definition.end() && fallback->is_string() &&
            variants->contains(fallback->get<std::string>()))
            data.flags[key] = typeOf((*variants)[fallback->get<std::string>()]);
        else
            data.flags[key] = typeOf(variants->begin().value());
    }
    data.refused = std::move(file.refused);
    return data;
}

std::vector<Flag> selectFlags(const std::vector<Requested>& requested,
                              const std::map<std::string, Type>& inData) {
    std::vector<Flag> flags;
    // With no names given, the flags come out in the map's order, sorted by key.
    if (requested.empty()) {
        for (const auto& [key, type] : inData)
            flags.push_back({key, type});
        return flags;
    }
    for (const Requested& flag : requested) {
        auto found = inData.find(flag.key);
        // The type named on the command line wins, then the data's; an unknown key is read as a
        // string.
        Type type = flag.type ? *flag.type : found == inData.end() ? Type::String : found->second;
        flags.push_back({flag.key, type});
    }
    return flags;
}

}  // namespace qoflags
