// Fuzzes the flag data format and its evaluation: arbitrary data text, evaluated for an arbitrary
// user (key, e-mail, country, anonymous, custom attributes as JSON text) and flag key.
//
// Whatever comes, reading and evaluating must not crash or run off the stack, a document is refused
// for exactly the reason it has, a refused flag is left out and the rest served, the evaluation of
// one flag agrees with the evaluation of all (compiled or from the JSON definitions, values and
// whole evaluations alike), each value is one the definition holds (the user's target before
// anything else; a variant's value; a rollout's variant) and none is nested too deeply for the
// answers that carry it, and the changes between two evaluations name exactly the flags whose
// values differ.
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

// Whether one of the definition's rules gives `value` (or the variant of that name).
bool aRuleGives(const json& definition, const json& value, const std::string& variant) {
    const auto rules = definition.find("rules");
    if (rules == definition.end() || !rules->is_array()) {
        return false;
    }
    for (const json& rule : *rules) {
        if (!rule.is_object()) {
            continue;
        }
        if (variant.empty() ? rule.contains("value") && rule["value"] == value
                            : rule.contains("variant") && rule["variant"] == variant) {
            return true;
        }
    }
    return false;
}

// Whether a rollout of the definition (its own or a rule's) gives `variant` a share.
bool aRolloutGives(const json& definition, const std::string& variant) {
    auto gives = [&variant](const json& holder) {
        const auto rollout = holder.find("rollout");
        return rollout != holder.end() && rollout->is_object() && rollout->contains(variant) &&
               (*rollout)[variant] != 0;
    };
    if (gives(definition)) {
        return true;
    }
    const auto rules = definition.find("rules");
    if (rules != definition.end() && rules->is_array()) {
        for (const json& rule : *rules) {
            if (rule.is_object() && gives(rule)) {
                return true;
            }
        }
    }
    return false;
}

// The variant that "variantTargets" gives the user; "" when none.
std::string variantTargetOf(const json& definition, const std::string& user) {
    const auto targets = definition.find("variantTargets");
    if (targets == definition.end() || !targets->is_object()) {
        return "";
    }
    for (const auto& [variant, users] : targets->items()) {
        for (const json& key : users) {
            if (key == user) {
                return variant;
            }
        }
    }
    return "";
}

bool same(const flagdata::Evaluation& a, const flagdata::Evaluation& b) {
    return a.value == b.value && a.reason == b.reason && a.variant == b.variant &&
           a.metadata == b.metadata;
}

// Checks the evaluation of `key` against the other evaluations and against the definition.
void checkOne(const flagdata::Data& data, const std::string& key, const flagdata::User& user,
              const flagdata::Values& all, const flagdata::Evaluations& whole) {
    const auto one = flagdata::evaluate(data.compiled, key, user);
    const auto fromJson = flagdata::evaluate(data.flags, key, user);
    const auto found = all.find(key);
    const auto foundWhole = whole.find(key);
    QOFUZZ_CHECK(
        one.has_value() == fromJson.has_value() && one.has_value() == (foundWhole != whole.end()),
        "the evaluations disagree on whether \"" + key + "\" is a flag");
    QOFUZZ_CHECK(one.has_value() == data.compiled.contains(key) &&
                     one.has_value() == data.flags.contains(key),
                 "the compiled flags and the definitions disagree on \"" + key + "\"");
    if (!one) {
        QOFUZZ_CHECK(found == all.end(), "\"" + key + "\" has a value but is no flag");
        return;
    }
    QOFUZZ_CHECK(same(*one, *fromJson) && same(*one, foundWhole->second),
                 "one flag and all flags disagree on \"" + key + "\"");
    const bool disabled = one->reason == flagdata::Reason::Disabled;
    QOFUZZ_CHECK(disabled == (found == all.end()),
                 "\"" + key + "\" is left out of the values for another reason than disabled");
    if (!disabled) {
        QOFUZZ_CHECK(one->value == found->second, "the values disagree on \"" + key + "\"");
    }

    const json& definition = data.flags.at(key);
    QOFUZZ_CHECK(definition.is_object(), "\"" + key + "\" was evaluated without a definition");
    QOFUZZ_CHECK(
        one->metadata == (definition.contains("metadata") ? definition["metadata"] : json()),
        "\"" + key + "\" carries other metadata than its own");
    if (disabled) {
        QOFUZZ_CHECK(definition.value("disabled", json()) == true && one->value.is_null() &&
                         one->variant.empty(),
                     "\"" + key + "\" was disabled on its own");
        return;
    }
    QOFUZZ_CHECK(definition.value("disabled", json(false)) == false,
                 "disabled \"" + key + "\" gave a value");
    if (!one->variant.empty()) {
        QOFUZZ_CHECK(definition.contains("variants") && definition["variants"].is_object() &&
                         definition["variants"].contains(one->variant) &&
                         definition["variants"][one->variant] == one->value,
                     "\"" + key + "\" gave another value than its variant's");
    }
    const auto targets = definition.find("targets");
    const bool hasTargets = targets != definition.end() && targets->is_object();
    const auto rules = definition.find("rules");
    const bool hasRules = rules != definition.end() && rules->is_array();
    const std::string variantTarget = variantTargetOf(definition, user.key);
    const bool targeted = hasTargets || hasRules || definition.contains("variantTargets");
    if (hasTargets && targets->contains(user.key)) {
        QOFUZZ_CHECK(one->reason == flagdata::Reason::TargetingMatch &&
                         one->value == (*targets)[user.key] && one->variant.empty(),
                     "the user's target of \"" + key + "\" was passed over");
        return;
    }
    if (!variantTarget.empty()) {
        QOFUZZ_CHECK(
            one->reason == flagdata::Reason::TargetingMatch && one->variant == variantTarget,
            "the user's variant target of \"" + key + "\" was passed over");
        return;
    }
    // The fallthrough: the flag's own value, or the variant it names.
    const bool fellThrough = one->variant.empty()
                                 ? definition.contains("value") && definition["value"] == one->value
                                 : definition.value("defaultVariant", json()) == one->variant;
    switch (one->reason) {
        case flagdata::Reason::Static:
            QOFUZZ_CHECK(!targeted, "\"" + key + "\" has targeting yet is static");
            QOFUZZ_CHECK(fellThrough, "static \"" + key + "\" changed value");
            break;
        case flagdata::Reason::Default:
            QOFUZZ_CHECK(targeted, "\"" + key + "\" has no targeting to fall from");
            QOFUZZ_CHECK(fellThrough, "\"" + key + "\" fell to another value");
            break;
        case flagdata::Reason::TargetingMatch:
            QOFUZZ_CHECK(aRuleGives(definition, one->value, one->variant),
                         "\"" + key + "\" matched a value that no rule holds");
            break;
        case flagdata::Reason::Split:
            QOFUZZ_CHECK(!one->variant.empty() && aRolloutGives(definition, one->variant),
                         "\"" + key + "\" split to a variant that no rollout holds");
            break;
        case flagdata::Reason::Disabled:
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
    if (flagdata::nestedTooDeep(text, flagdata::kMaxDataDepth)) {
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

    // Each refused flag is left out, once, in key order, with a reason and a one-line account.
    for (std::size_t i = 0; i < parsed.refused.size(); ++i) {
        const flagdata::Refusal& refusal = parsed.refused[i];
        QOFUZZ_CHECK(!parsed.flags.contains(refusal.key) && !parsed.compiled.contains(refusal.key),
                     "refused \"" + refusal.key + "\" is still served");
        QOFUZZ_CHECK(i == 0 || parsed.refused[i - 1].key < refusal.key,
                     "the refusals are not in key order");
        const std::string line = refusal.line();
        QOFUZZ_CHECK(!refusal.reason.empty() && line.find('\n') == std::string::npos,
                     "the refusal of \"" + refusal.key + "\" is no line");
    }
    QOFUZZ_CHECK(parsed.compiled.size() == parsed.flags.size(),
                 "the compiled flags are not the definitions");

    const flagdata::Values all = flagdata::evaluate(parsed.compiled, user);
    const flagdata::Evaluations whole = flagdata::evaluateAll(parsed.compiled, user);
    QOFUZZ_CHECK(flagdata::evaluate(parsed.flags, user) == all,
                 "the JSON definitions evaluate otherwise than the compiled flags");
    // No value is served that would make an answer deeper than its clients read.
    for (const auto& [served, evaluation] : whole) {
        QOFUZZ_CHECK(!flagdata::deeperThan(evaluation.value, flagdata::kMaxValueDepth),
                     "\"" + served + "\" is served a value too deep for its clients");
    }
    checkOne(parsed, key, user, all, whole);
    for (const auto& entry : parsed.flags.items()) {
        checkOne(parsed, entry.key(), user, all, whole);
    }
    const int bucket = flagdata::bucket(key, user.key);
    QOFUZZ_CHECK(bucket >= 0 && bucket < 100, "a bucket out of 0..99");
    // The same data for a user differing only in being anonymous or not.
    flagdata::User other = user;
    other.anonymous = !user.anonymous;
    const flagdata::Values forOther = flagdata::evaluate(parsed.compiled, other);
    checkChanges(all, all);
    checkChanges(all, forOther);
    checkChanges(flagdata::Values(), all);
    checkChanges(all, flagdata::Values());
    return 0;
}
