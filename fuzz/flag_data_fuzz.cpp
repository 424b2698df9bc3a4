// Fuzzes the flag data format and its evaluation: arbitrary data text, evaluated for an arbitrary
// user (key, e-mail, country, anonymous, custom attributes as JSON text) and flag key.
//
// Whatever comes, reading and evaluating must not crash or run off the stack, a document is refused
// for exactly the reason it has, the evaluation of one flag agrees with the evaluation of all, each
// value is one the definition holds (the user's target before anything else), and the changes
// between two evaluations name exactly the flags whose values differ.
//
// Input: one byte of choices, the user key, e-mail and country (each a length byte and its bytes),
// the custom attributes (two length bytes, high first, and the text), the flag key (a length byte
// and its bytes), then the data text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "flagdata/Evaluator.h"

namespace {

using flagdata::json;

// Whether one of the definition's rules gives `value`.
bool aRuleGives(const json& definition, const json& value) {
    const auto rules = definition.find("rules");
    if (rules == definition.end() || !rules->is_array()) {
        return false;
    }
    for (const json& rule : *rules) {
        if (rule.is_object() && rule.contains("value") && rule["value"] == value) {
            return true;
        }
    }
    return false;
}

// Checks the evaluation of `key` against the bulk evaluation and against the definition.
void checkOne(const json& flags, const std::string& key, const flagdata::User& user,
              const flagdata::Values& all) {
    const auto one = flagdata::evaluate(flags, key, user);
    const auto found = all.find(key);
    QOFUZZ_CHECK(one.has_value() == (found != all.end()),
                 "one flag and all flags disagree on whether \"" + key + "\" is a flag");
    if (!one) {
        return;
    }
    QOFUZZ_CHECK(one->value == found->second, "one flag and all flags disagree on \"" + key + "\"");

    const json& definition = flags.at(key);
    QOFUZZ_CHECK(definition.is_object() && definition.contains("value"),
                 "\"" + key + "\" was evaluated without a value of its own");
    const auto targets = definition.find("targets");
    const bool hasTargets = targets != definition.end() && targets->is_object();
    const auto rules = definition.find("rules");
    const bool hasRules = rules != definition.end() && rules->is_array();
    if (hasTargets && targets->contains(user.key)) {
        QOFUZZ_CHECK(
            one->reason == flagdata::Reason::TargetingMatch && one->value == (*targets)[user.key],
            "the user's target of \"" + key + "\" was passed over");
        return;
    }
    switch (one->reason) {
        case flagdata::Reason::Static:
            QOFUZZ_CHECK(!hasTargets && !hasRules, "\"" + key + "\" has targeting yet is static");
            QOFUZZ_CHECK(one->value == definition["value"], "static \"" + key + "\" changed value");
            break;
        case flagdata::Reason::Default:
            QOFUZZ_CHECK(hasTargets || hasRules, "\"" + key + "\" has no targeting to fall from");
            QOFUZZ_CHECK(one->value == definition["value"],
                         "\"" + key + "\" fell to another value");
            break;
        case flagdata::Reason::TargetingMatch:
            QOFUZZ_CHECK(aRuleGives(definition, one->value),
                         "\"" + key + "\" matched a value that no rule holds");
            break;
    }
}

// Every flag named in `after` or `before` whose value differs appears once, as what happened to it.
void checkChanges(const flagdata::Values& before, const flagdata::Values& after) {
    flagdata::Changes changes;
    flagdata::changes(before, after, changes);
    std::size_t differing = 0;
    for (const auto& [key, value] : after) {
        const auto old = before.find(key);
        differing += old == before.end() || old->second != value ? 1 : 0;
    }
    for (const auto& entry : before) {
        differing += after.count(entry.first) == 0 ? 1 : 0;
    }
    QOFUZZ_CHECK(changes.size() == differing, "changes named " + std::to_string(changes.size()) +
                                                  " flags, " + std::to_string(differing) +
                                                  " differ");
    for (const auto& [key, change] : changes) {
        const auto old = before.find(key);
        const auto now = after.find(key);
        if (change == flagdata::Change::Deleted) {
            QOFUZZ_CHECK(old != before.end() && now == after.end(),
                         "\"" + key + "\" reported deleted");
        } else {
            QOFUZZ_CHECK(now != after.end() && (old == before.end() || old->second != now->second),
                         "\"" + key + "\" reported changed");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qofuzz::Reader in(data, size);
    const std::uint8_t choices = in.byte();
    flagdata::User user;
    user.anonymous = (choices & 1) != 0;
    user.key = in.text(64);
    user.email = in.text(64);
    user.country = in.text(16);
    // Two reads in sequence: the operands of one expression may be read in either order.
    const std::size_t customHigh = in.byte();
    const std::size_t customLength = customHigh << 8 | in.byte();
    const json custom = flagdata::parseJson(in.take(customLength));
    if (!custom.is_discarded()) {
        user.custom = custom;
    }
    const std::string key = in.text(64);
    const std::string text = in.rest();

    const flagdata::Data parsed = flagdata::parse(text);
    if (flagdata::nestedTooDeep(text)) {
        QOFUZZ_CHECK(parsed.error == flagdata::DataError::TooDeep, "deep data was not refused");
    } else if (!json::accept(text)) {
        QOFUZZ_CHECK(parsed.error == flagdata::DataError::NotJson, "text that is not JSON passed");
    } else {
        QOFUZZ_CHECK(parsed.error == flagdata::DataError::None ||
                         parsed.error == flagdata::DataError::NoFlags,
                     "JSON data refused as something else");
    }
    QOFUZZ_CHECK(parsed.flags.is_object(), "the flags are not an object");
    QOFUZZ_CHECK(parsed.error == flagdata::DataError::None || parsed.flags.empty(),
                 "refused data kept flags");
    QOFUZZ_CHECK(
        (parsed.error == flagdata::DataError::None) == (*flagdata::describe(parsed.error) == 0),
        "the description of the error does not match it");

    const flagdata::Values all = flagdata::evaluate(parsed.flags, user);
    checkOne(parsed.flags, key, user, all);
    for (const auto& entry : parsed.flags.items()) {
        checkOne(parsed.flags, entry.key(), user, all);
    }
    // The same data for a user differing only in being anonymous or not.
    flagdata::User other = user;
    other.anonymous = !user.anonymous;
    const flagdata::Values forOther = flagdata::evaluate(parsed.flags, other);
    checkChanges(all, all);
    checkChanges(all, forOther);
    checkChanges(flagdata::Values(), all);
    checkChanges(all, flagdata::Values());
    return 0;
}
