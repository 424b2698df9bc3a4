/*
 * Checks flag data text, parses it and explains its failures, and holds small helpers for
 * evaluation results. In parse(), a scan of the nesting comes before the JSON parser, a parser
 * failure becomes a line, a column and an escaped message, and a good document has its "flags"
 * compiled and the refused definitions dropped. The error text is built by positionOf() and
 * printable(), which relies on characterLength() to tell whole characters from stray bytes.
 * Nothing is kept between calls but one message string in describe().
 */
#include "flagdata/Evaluator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

namespace flagdata {

// Counts open brackets without parsing or recursing, so its own stack use does not grow with the
// input. A depth equal to maxDepth passes: with 2, "[[1]]" gives false and "[[[1]]]" gives true at
// the third bracket.
bool nestedTooDeep(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skipping the escaped character keeps \" from ending the string; brackets inside
            // strings must not count.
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

// Recursion goes at most `levels` calls below the first, however deep the value is. For [[1]], one
// level gives true, since the inner array is reached with none left, and two give false. An empty
// array still counts as a level.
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
    // The cast matters: std::isspace is undefined for a negative char, which bytes from 0x80 up
    // can be. Empty text falls through to true.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

json parseJson(std::string_view text) {
    if (nestedTooDeep(text))
        return json(json::value_t::discarded);
    // With exceptions off, bad text also comes back discarded, so callers have one result to test
    // for both failures.
    return json::parse(text.begin(), text.end(), nullptr, false);
}

const char* describe(DataError error) {
    switch (error) {
        case DataError::None:
            return "";
        case DataError::NotJson:
            return "is not valid JSON";
        case DataError::TooDeep: {
            // Static because the caller gets a bare pointer into it, which must outlive this call.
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

// How many bytes at `at` make one well-formed UTF-8 character; 0 when none starts there.
std::size_t characterLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    // The second byte's range also rules out overlong forms, surrogates and code points past
    // U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    // The length test must come first, as it keeps byte(at + 1) within the text when a sequence is
    // cut off at the end.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

// The parser quotes the bytes it last read as the file has them, but for the controls below
// U+0020, which it writes as <U+00NN>: whatever is not well-formed UTF-8, and any other control
// character, is shown as \xNN instead, so that the text can go into a log line and into JSON
// (whose writer refuses ill-formed UTF-8) as it is.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = characterLength(text, at);
        const auto lead = static_cast<unsigned char>(text[at]);
        // The second case is U+0080 to U+009F, control characters that are well-formed in two
        // bytes: C2 85 comes out as \xC2\x85.
        const bool control =
            (length == 1 && (lead < 0x20 || lead == 0x7F)) ||
            (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0);
        if (length != 0 && !control) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        // An ill-formed byte has length 0 but is escaped and stepped over as one byte, so the loop
        // always advances and tries again at the next byte.
        for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X",
                          static_cast<unsigned char>(text[at + i]));
            out += escaped;
        }
        at += std::max<std::size_t>(length, 1);
    }
    return out;
}

// The parser's own words after its prefix ("[json.exception.parse_error.101] parse error at
// line 1, column 12: "), led by the position counted here.
std::string parseErrorAt(std::string_view text, const json::parse_error& error) {
    const TextPosition at = positionOf(text, error.byte);
    std::string said = error.what();
    // The first ": " ends the parser's prefix; should there be none, the whole message is kept.
    const std::size_t colon = said.find(": ");
    std::string why = colon == std::string::npos ? said : said.substr(colon + 2);
    return "at line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
           printable(why);
}

}  // namespace

Data parse(std::string_view text) {
    Data data;
    // This uses the larger data file limit, not the default of nestedTooDeep(), and must run
    // before the parser does.
    if (nestedTooDeep(text, kMaxDataDepth)) {
        data.error = DataError::TooDeep;
        return data;
    }
    json document;
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& error) {
        // The more specific parse_error has to be caught before its base class, or the position
        // would be lost.
        data.error = DataError::NotJson;
        data.errorAt = parseErrorAt(text, error);
    } catch (const json::exception&) {
        data.error = DataError::NotJson;  // a number out of range: no position to show
    }
    if (data.error != DataError::None)
        return data;
    // The order of tests matters: operator[] on a non-object would throw, and on a missing key
    // would insert a null.
    if (!document.is_object() || !document.contains("flags") || !document["flags"].is_object())
        data.error = DataError::NoFlags;
    else
        data.flags = std::move(document["flags"]);
    if (data.error != DataError::None)
        return data;
    // Compiling comes first because it finds the refusals; erasing them then leaves data.flags
    // with the same keys that can be evaluated.
    data.compiled = compile(data.flags, &data.refused);
    for (const Refusal& refusal : data.refused)
        data.flags.erase(refusal.key);
    return data;
}

// The built-in names win, so a custom attribute called "email" is never reached. An unset email
// gives an empty string, not null.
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

// Appends without clearing `out`. From {a:1, b:2} to {a:1, c:3} it adds c as Changed, then b as
// Deleted.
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
