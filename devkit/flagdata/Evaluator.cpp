#include "flagdata/Evaluator.h"

#include <cctype>
#include <string>

namespace flagdata {

bool nestedTooDeep(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool deeperThan(const json& value, int levels) {
    if (!value.is_structured())
        return false;
    if (levels <= 0)
        return true;
    for (const json& member : value)
        if (deeperThan(member, levels - 1))
            return true;
    return false;
}

bool blank(std::string_view text) {
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

json parseJson(std::string_view text) {
    if (nestedTooDeep(text))
        return json(json::value_t::discarded);
    return json::parse(text.begin(), text.end(), nullptr, false);
}

const char* describe(DataError error) {
    switch (error) {
        case DataError::None:
            return "";
        case DataError::NotJson:
            return "is not valid JSON";
        case DataError::TooDeep: {
            static const std::string text =
                "is nested too deeply (more than " + std::to_string(kMaxDataDepth) + " levels)";
            return text.c_str();
        }
        case DataError::NoFlags:
            return "has no \"flags\" object";
    }
    return "";
}

Data parse(std::string_view text) {
    Data data;
    if (nestedTooDeep(text, kMaxDataDepth)) {
        data.error = DataError::TooDeep;
        return data;
    }
    json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded())
        data.error = DataError::NotJson;
    else if (!document.is_object() || !document.contains("flags") || !document["flags"].is_object())
        data.error = DataError::NoFlags;
    else
        data.flags = std::move(document["flags"]);
    if (data.error != DataError::None)
        return data;
    data.compiled = compile(data.flags, &data.refused);
    for (const Refusal& refusal : data.refused)
        data.flags.erase(refusal.key);
    return data;
}

json attribute(const User& user, const std::string& name) {
    if (name == "key")
        return user.key;
    if (name == "email")
        return user.email;
    if (name == "country")
        return user.country;
    if (name == "anonymous")
        return user.anonymous;
    if (user.custom.is_object()) {
        auto found = user.custom.find(name);
        if (found != user.custom.end())
            return *found;
    }
    return nullptr;
}

const char* reasonName(Reason reason) {
    switch (reason) {
        case Reason::Static:
            return "STATIC";
        case Reason::TargetingMatch:
            return "TARGETING_MATCH";
        case Reason::Default:
            return "DEFAULT";
        case Reason::Split:
            return "SPLIT";
        case Reason::Disabled:
            return "DISABLED";
    }
    return "UNKNOWN";
}

void changes(const Values& before, const Values& after, Changes& out) {
    for (const auto& [key, value] : after) {
        auto old = before.find(key);
        if (old == before.end() || old->second != value)
            out.emplace_back(key, Change::Changed);
    }
    for (const auto& [key, value] : before)
        if (!after.count(key))
            out.emplace_back(key, Change::Deleted);
}

}  // namespace flagdata
