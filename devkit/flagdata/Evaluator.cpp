#include "flagdata/Evaluator.h"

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
        case DataError::TooDeep:
            return "is nested too deeply (more than 512 levels)";
        case DataError::NoFlags:
            return "has no \"flags\" object";
    }
    return "";
}

Data parse(std::string_view text) {
    Data data;
    if (nestedTooDeep(text)) {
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
    }
    return "UNKNOWN";
}

namespace {

bool ruleMatches(const json& rule, const User& user) {
    if (!rule.is_object() || !rule.contains("value"))
        return false;
    auto name = rule.find("attribute");
    auto in = rule.find("in");
    if (name == rule.end() || !name->is_string() || in == rule.end() || !in->is_array())
        return false;
    json actual = attribute(user, name->get<std::string>());
    if (actual.is_null())
        return false;
    for (const json& candidate : *in)
        if (candidate == actual)
            return true;
    return false;
}

// The definition's value for the user, by reference into `definition`; null when it is no flag.
const json* choose(const json& definition, const User& user, Reason& reason) {
    if (!definition.is_object())
        return nullptr;
    auto value = definition.find("value");
    if (value == definition.end())
        return nullptr;
    auto targets = definition.find("targets");
    auto rules = definition.find("rules");
    bool hasTargets = targets != definition.end() && targets->is_object();
    bool hasRules = rules != definition.end() && rules->is_array();
    reason = hasTargets || hasRules ? Reason::Default : Reason::Static;
    if (hasTargets) {
        auto target = targets->find(user.key);
        if (target != targets->end()) {
            reason = Reason::TargetingMatch;
            return &*target;
        }
    }
    if (hasRules) {
        for (const json& rule : *rules) {
            if (ruleMatches(rule, user)) {
                reason = Reason::TargetingMatch;
                return &rule["value"];
            }
        }
    }
    return &*value;
}

}  // namespace

std::optional<Evaluation> evaluate(const json& flags, const std::string& key, const User& user) {
    if (!flags.is_object())
        return std::nullopt;
    auto definition = flags.find(key);
    if (definition == flags.end())
        return std::nullopt;
    Reason reason = Reason::Static;
    const json* value = choose(*definition, user, reason);
    if (!value)
        return std::nullopt;
    return Evaluation{*value, reason};
}

Values evaluate(const json& flags, const User& user) {
    Values values;
    if (!flags.is_object())
        return values;
    for (const auto& [key, definition] : flags.items()) {
        Reason reason = Reason::Static;
        if (const json* value = choose(definition, user, reason))
            values.emplace(key, *value);
    }
    return values;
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
