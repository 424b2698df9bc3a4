#include "flagdata/Evaluator.h"

#include <algorithm>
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

TextPosition positionOf(std::string_view text, std::size_t byte) {
    TextPosition position;
    const std::size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++position.line;
            position.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++position.column;
        }
    }
    return position;
}

namespace {

// The parser's own words after its prefix ("[json.exception.parse_error.101] parse error at
// line 1, column 12: "), led by the position counted here.
std::string parseErrorAt(std::string_view text, const json::parse_error& error) {
    const TextPosition at = positionOf(text, error.byte);
    std::string said = error.what();
    const std::size_t colon = said.find(": ");
    std::string why = colon == std::string::npos ? said : said.substr(colon + 2);
    return "at line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
           why;
}

}  // namespace

Data parse(std::string_view text) {
    Data data;
    if (nestedTooDeep(text, kMaxDataDepth)) {
        data.error = DataError::TooDeep;
        return data;
    }
    json document;
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& error) {
        data.error = DataError::NotJson;
        data.errorAt = parseErrorAt(text, error);
    } catch (const json::exception&) {
        data.error = DataError::NotJson;  // a number out of range: no position to show
    }
    if (data.error != DataError::None)
        return data;
    if (!document.is_object() || !document.contains("flags") || !document["flags"].is_object())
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
