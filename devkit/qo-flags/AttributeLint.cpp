/*
 * Turns an attribute document into messages about what the library will not take as written, and
 * prints them as warnings. Text that cannot be read, or that is not an array, gives one message
 * and ends the check; otherwise the elements are gone through in order, and one element can give
 * several messages. Nothing here alters the document or stops the program: the client is later
 * given the same text.
 */
#include "AttributeLint.h"

#include <nlohmann/json.hpp>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <flagdata/Evaluator.h>

#include "Console.h"

namespace qoflags {

namespace {

using nlohmann::json;

const char* const kAttributeFormat =
    "qo-flags: the attribute document is a JSON array of objects, each one setting: "
    "{\"USER_EMAIL\": TEXT} (with \"isPrivate\": true to keep the e-mail private), {\"COUNTRY\": "
    "TEXT} or {\"custom\": {NAME: VALUE, ...}}; see examples/README.md";

// "a number", "an array": the JSON type of a value, for a message.
std::string aType(const json& value) {
    // The JSON type names are plain words, so the first letter picks the article: "an object", "a
    // number", "a null".
    const std::string name = value.type_name();
    return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

}  // namespace

std::vector<std::string> attributeProblems(const std::string& text) {
    const std::string email = Qo::LDCSDKWrapper::USER_EMAIL;
    const std::string country = Qo::LDCSDKWrapper::COUNTRY;
    const std::string custom = Qo::LDCSDKWrapper::CUSTOM_ATTRIBUTE;
    const std::string isPrivate = Qo::LDCSDKWrapper::IS_PRIVATE_ATTRIBUTE;
    // Done on the raw text, ahead of the parse, so that a document of excessive depth is never
    // built as a tree.
    if (flagdata::nestedTooDeep(text))
        return {"is nested too deeply to be read: it is ignored"};
    // The last argument turns parse exceptions off: malformed or empty text comes back as a
    // discarded value instead.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded())
        return {"is not JSON: it is ignored"};
    if (!document.is_array())
        return {"is " + aType(document) + ", not an array: it is ignored"};
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < document.size(); ++i) {
        const json& element = document[i];
        const std::string at = "element " + std::to_string(i + 1);
        if (!element.is_object()) {
            problems.push_back(at + " is " + aType(element) + ", not an object: ignored");
            continue;
        }
        // The first of these keys that the element holds is the setting it makes.
        std::string setting;
        // The order of this list decides, not the order in the document: an element with both the
        // country and the e-mail key sets the e-mail, and the country is reported below.
        for (const std::string& key : {email, country, custom})
            if (setting.empty() && element.contains(key))
                setting = key;
        if (setting.empty()) {
            problems.push_back(at + " holds none of " + email + ", " + country + ", " + custom +
                               " (letter case counts): ignored");
            continue;
        }
        // The key is known to exist here, which the const operator[] requires, as it cannot insert
        // a missing one.
        const json& value = element[setting];
        if (setting == custom && !value.is_object())
            problems.push_back(at + ": " + custom + " is " + aType(value) +
                               ", not an object: the SDK is given it as it is");
        else if (setting != custom && !value.is_string())
            problems.push_back(at + ": " + setting + " is " + aType(value) +
                               ", not text: the empty text is set instead");
        for (const auto& [key, member] : element.items()) {
            if (key == setting)
                continue;
            // The privacy mark has a meaning beside the e-mail only; with another setting it falls
            // through and is reported as ignored.
            if (key == isPrivate && setting == email) {
                if (!member.is_boolean())
                    problems.push_back(at + ": " + isPrivate + " is " + aType(member) +
                                       ", not true or false: ignored");
                continue;
            }
            problems.push_back(at + ": " + key + " is ignored beside " + setting +
                               (key == email || key == country || key == custom
                                    ? ": give it an element of its own"
                                    : ""));
        }
    }
    return problems;
}

void warnAboutAttributes(const std::string& option, const std::string& text) {
    std::vector<std::string> problems = attributeProblems(text);
    if (problems.empty())
        return;
    // The messages are worded to read on after the option's name, as in "--attributes is not JSON:
    // it is ignored".
    for (const std::string& problem : problems)
        errorLine("qo-flags: warning: " + option + " " + problem);
    errorLine(kAttributeFormat);
}

}  // namespace qoflags
