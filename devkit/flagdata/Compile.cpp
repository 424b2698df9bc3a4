// Checks each definition once, when the data is read, and lays it out for the evaluator. A
// definition in the original shape (a value, targets, rules of "attribute" and "in") is taken as
// leniently as it always was: a rule it cannot use is skipped. Anything written with the newer
// keys is checked, and a flag that gets one wrong is refused with the first thing wrong.

#include <algorithm>
#include <cmath>

#include "Compiled.h"
#include "flagdata/Json.h"

namespace flagdata::detail {

namespace {

std::string inQuotes(const std::string& text) {
    return dumpJson(json(text));
}

// A value as the author wrote it, cut short for a log line.
std::string shown(const json& value) {
    std::string text = dumpJson(value);
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    return text;
}

// Empty when `v` fits in every answer that carries it; otherwise why not, with `what` naming it.
std::string tooDeep(const json& v, const std::string& what) {
    if (!deeperThan(v, kMaxValueDepth))
        return "";
    return what + " is nested deeper than " + std::to_string(kMaxValueDepth) +
           " levels, which would put the answers that carry it beyond the " +
           std::to_string(kMaxDepth) + " levels clients read";
}

struct OpName {
    const char* name;
    Op op;
};
constexpr OpName kOps[] = {
    {"in", Op::In},
    {"starts_with", Op::StartsWith},
    {"ends_with", Op::EndsWith},
    {"contains", Op::Contains},
    {"lt", Op::Lt},
    {"lte", Op::Lte},
    {"gt", Op::Gt},
    {"gte", Op::Gte},
    {"semver_eq", Op::SemverEq},
    {"semver_lt", Op::SemverLt},
    {"semver_lte", Op::SemverLte},
    {"semver_gt", Op::SemverGt},
    {"semver_gte", Op::SemverGte},
};

bool isTextOp(Op op) {
    return op == Op::StartsWith || op == Op::EndsWith || op == Op::Contains;
}
bool isNumberOp(Op op) {
    return op == Op::Lt || op == Op::Lte || op == Op::Gt || op == Op::Gte;
}
bool isVersionOp(Op op) {
    return op >= Op::SemverEq;
}

Field fieldOf(const std::string& name) {
    if (name == "key")
        return Field::Key;
    if (name == "email")
        return Field::Email;
    if (name == "country")
        return Field::Country;
    if (name == "anonymous")
        return Field::Anonymous;
    return Field::Custom;
}

// The keys of `holder` among `names`, counted.
int present(const json& holder, std::initializer_list<const char*> names) {
    int count = 0;
    for (const char* name : names)
        count += holder.contains(name) ? 1 : 0;
    return count;
}

class Compiler {
public:
    Compiler(const json& definition, Flag& flag) : definition_(definition), flag_(flag) {}

    std::string run() {
        if (!definition_.is_object())
            return "the definition is not an object";
        if (auto found = definition_.find("disabled"); found != definition_.end()) {
            if (!found->is_boolean())
                return "\"disabled\" is not true or false";
            flag_.disabled = found->get<bool>();
        }
        if (auto error = variants(); !error.empty())
            return error;
        if (auto error = metadata(); !error.empty())
            return error;
        if (auto error = fallthrough(); !error.empty())
            return error;
        if (auto error = targets(); !error.empty())
            return error;
        return rules();
    }

private:
    std::string variants() {
        auto found = definition_.find("variants");
        if (found == definition_.end())
            return "";
        if (!found->is_object())
            return "\"variants\" is not an object of named values";
        for (const auto& [name, value] : found->items()) {
            if (auto error = tooDeep(value, "variant " + inQuotes(name)); !error.empty())
                return error;
            flag_.variants.emplace_back(name, value);
        }
        return "";
    }

    std::string metadata() {
        auto found = definition_.find("metadata");
        if (found == definition_.end())
            return "";
        if (!found->is_object())
            return "\"metadata\" is not an object";
        for (const auto& [name, value] : found->items())
            if (!value.is_string() && !value.is_number() && !value.is_boolean())
                return "metadata " + inQuotes(name) + " is not a string, number or boolean";
        flag_.metadata = *found;
        return "";
    }

    // The variant called `name`, by index; false when there is none.
    bool variant(const json& name, std::uint32_t& index) const {
        if (!name.is_string())
            return false;
        const std::string& wanted = name.get_ref<const std::string&>();
        auto at = std::lower_bound(flag_.variants.begin(), flag_.variants.end(), wanted,
                                   [](const std::pair<std::string, json>& v, const std::string& n) {
                                       return v.first < n;
                                   });
        if (at == flag_.variants.end() || at->first != wanted)
            return false;
        index = static_cast<std::uint32_t>(at - flag_.variants.begin());
        return true;
    }

    std::string noVariant(const json& name) const {
        if (!name.is_string())
            return shown(name) + " is not a variant name";
        return "variant " + inQuotes(name.get<std::string>()) + " does not exist";
    }

    Outcome value(const json& v) {
        flag_.values.push_back(v);
        return {Outcome::Value, static_cast<std::uint32_t>(flag_.values.size() - 1)};
    }

    std::string rollout(const json& weights, Outcome& out) {
        if (!weights.is_object() || weights.empty())
            return "rollout is not an object of variant weights";
        std::vector<Slice> slices;
        int total = 0;
        for (const auto& [name, weight] : weights.items()) {
            std::uint32_t index = 0;
            if (!variant(name, index))
                return "rollout names variant " + inQuotes(name) + ", which does not exist";
            double share = weight.is_number() ? weight.get<double>() : -1.0;
            if (!(share >= 0.0 && share <= 100.0) || share != std::floor(share))
                return "rollout weight of " + inQuotes(name) +
                       " is not a whole number from 0 to 100";
            total += static_cast<int>(share);
            if (share > 0.0 && total <= 100)
                slices.push_back({total, index});
        }
        if (total != 100)
            return "rollout weights add up to " + std::to_string(total) + ", not 100";
        flag_.rollouts.push_back(std::move(slices));
        out = {Outcome::Rollout, static_cast<std::uint32_t>(flag_.rollouts.size() - 1)};
        return "";
    }

    std::string fallthrough() {
        int count = present(definition_, {"value", "defaultVariant", "rollout"});
        if (count > 1)
            return "has more than one of \"value\", \"defaultVariant\" and \"rollout\"";
        if (count == 0) {
            if (flag_.disabled)
                return "";
            return "has no \"value\", \"defaultVariant\" or \"rollout\"";
        }
        flag_.hasFallthrough = true;
        if (auto found = definition_.find("value"); found != definition_.end()) {
            if (auto error = tooDeep(*found, "\"value\""); !error.empty())
                return error;
            flag_.fallthrough = value(*found);
            return "";
        }
        if (auto found = definition_.find("defaultVariant"); found != definition_.end()) {
            if (!variant(*found, flag_.fallthrough.index))
                return "default " + noVariant(*found);
            flag_.fallthrough.kind = Outcome::Variant;
            return "";
        }
        return rollout(definition_["rollout"], flag_.fallthrough);
    }

    std::string targets() {
        if (auto found = definition_.find("targets");
            found != definition_.end() && found->is_object()) {
            flag_.targeted = true;
            for (const auto& [user, v] : found->items()) {
                if (auto error = tooDeep(v, "the target value of " + inQuotes(user));
                    !error.empty())
                    return error;
                flag_.targets.emplace_back(user, value(v));
            }
        }
        if (auto found = definition_.find("variantTargets"); found != definition_.end()) {
            if (!found->is_object())
                return "\"variantTargets\" is not an object of variants and user keys";
            flag_.targeted = true;
            for (const auto& [name, users] : found->items()) {
                Outcome outcome{Outcome::Variant, 0};
                if (!variant(name, outcome.index))
                    return "variantTargets names variant " + inQuotes(name) +
                           ", which does not exist";
                if (!users.is_array())
                    return "variantTargets of " + inQuotes(name) + " is not a list of user keys";
                for (const json& user : users) {
                    if (!user.is_string())
                        return "variantTargets of " + inQuotes(name) + " holds " + shown(user) +
                               ", not a user key";
                    flag_.targets.emplace_back(user.get<std::string>(), outcome);
                }
            }
        }
        std::stable_sort(flag_.targets.begin(), flag_.targets.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < flag_.targets.size(); ++i)
            if (flag_.targets[i].first == flag_.targets[i - 1].first)
                return "user " + inQuotes(flag_.targets[i].first) + " is targeted twice";
        return "";
    }

    std::uint32_t attribute(const std::string& name) {
        Field field = fieldOf(name);
        for (std::size_t i = 0; i < flag_.attributes.size(); ++i) {
            const Attribute& a = flag_.attributes[i];
            if (a.field == field && (field != Field::Custom || a.name == name))
                return static_cast<std::uint32_t>(i);
        }
        flag_.attributes.push_back({field, field == Field::Custom ? name : std::string()});
        return static_cast<std::uint32_t>(flag_.attributes.size() - 1);
    }

    std::string operand(Op op, const char* opName, const json& v, Operand& out) {
        out.value = v;
        out.isString = v.is_string();
        if (out.isString)
            out.text = v.get<std::string>();
        if (isTextOp(op) && !out.isString)
            return std::string("operator \"") + opName + "\" needs strings, not " + shown(v);
        if (isNumberOp(op) && !numberOf(v, out.number))
            return std::string("operator \"") + opName + "\" needs numbers, not " + shown(v);
        if (isVersionOp(op) && (!out.isString || !parseVersion(out.text, out.version)))
            return shown(v) + " is not a semantic version";
        return "";
    }

    // A rule written with the newer keys; `rule` is one of them.
    std::string checkedRule(const json& rule, Rule& out) {
        auto name = rule.find("attribute");
        if (name == rule.end() || !name->is_string())
            return "\"attribute\" is not an attribute name";
        auto op = rule.find("op");
        auto in = rule.find("in");
        auto values = rule.find("values");
        const char* opName = "in";
        const json* list = nullptr;
        if (op != rule.end()) {
            if (in != rule.end())
                return "has both \"op\" and \"in\"";
            const OpName* known = nullptr;
            if (op->is_string())
                for (const OpName& o : kOps)
                    if (op->get_ref<const std::string&>() == o.name)
                        known = &o;
            if (!known)
                return "unknown operator " + shown(*op);
            out.op = known->op;
            opName = known->name;
            if (values == rule.end() || !values->is_array())
                return "\"values\" is not a list";
            list = &*values;
        } else if (values != rule.end()) {
            return "has \"values\" but no \"op\"";
        } else if (in == rule.end() || !in->is_array()) {
            return "has no \"op\" and \"values\"";
        } else {
            list = &*in;
        }
        out.attribute = attribute(name->get<std::string>());
        for (const json& v : *list) {
            out.operands.emplace_back();
            if (auto error = operand(out.op, opName, v, out.operands.back()); !error.empty())
                return error;
        }
        int outcomes = present(rule, {"value", "variant", "rollout"});
        if (outcomes == 0)
            return "has no \"value\", \"variant\" or \"rollout\"";
        if (outcomes > 1)
            return "has more than one of \"value\", \"variant\" and \"rollout\"";
        if (auto v = rule.find("value"); v != rule.end()) {
            if (auto error = tooDeep(*v, "\"value\""); !error.empty())
                return error;
            out.outcome = value(*v);
        } else if (auto named = rule.find("variant"); named != rule.end()) {
            out.outcome.kind = Outcome::Variant;
            if (!variant(*named, out.outcome.index))
                return noVariant(*named);
        } else {
            return rollout(rule["rollout"], out.outcome);
        }
        return "";
    }

    std::string rules() {
        auto found = definition_.find("rules");
        if (found == definition_.end() || !found->is_array())
            return "";
        flag_.targeted = true;
        std::size_t number = 0;
        for (const json& rule : *found) {
            ++number;
            Rule compiled;
            if (rule.is_object() && present(rule, {"op", "values", "variant", "rollout"}) > 0) {
                if (auto error = checkedRule(rule, compiled); !error.empty())
                    return "rule " + std::to_string(number) + ": " + error;
                flag_.rules.push_back(std::move(compiled));
                continue;
            }
            // The original shape: a rule it cannot use is passed over, as it always was.
            if (!rule.is_object() || !rule.contains("value"))
                continue;
            auto name = rule.find("attribute");
            auto in = rule.find("in");
            if (name == rule.end() || !name->is_string() || in == rule.end() || !in->is_array())
                continue;
            compiled.attribute = attribute(name->get<std::string>());
            for (const json& v : *in) {
                compiled.operands.emplace_back();
                operand(Op::In, "in", v, compiled.operands.back());
            }
            // Lenient as this shape is, a value no client could read is not passed over in
            // silence: the flag would answer differently from what its author wrote.
            if (auto error = tooDeep(rule["value"], "\"value\""); !error.empty())
                return "rule " + std::to_string(number) + ": " + error;
            compiled.outcome = value(rule["value"]);
            flag_.rules.push_back(std::move(compiled));
        }
        return "";
    }

    const json& definition_;
    Flag& flag_;
};

}  // namespace

std::string compileFlag(const std::string& key, const json& definition, Flag& flag) {
    flag = Flag();
    flag.key = key;
    return Compiler(definition, flag).run();
}

}  // namespace flagdata::detail

namespace flagdata {

std::string Refusal::line() const {
    return "flag " + detail::inQuotes(key) + ": " + reason;
}

FlagSet compile(const json& flags, std::vector<Refusal>* refused) {
    auto compiled = std::make_shared<detail::Compiled>();
    if (flags.is_object()) {
        compiled->flags.reserve(flags.size());
        for (const auto& [key, definition] : flags.items()) {
            detail::Flag flag;
            std::string reason = detail::compileFlag(key, definition, flag);
            if (reason.empty())
                compiled->flags.push_back(std::move(flag));
            else if (refused)
                refused->push_back({key, std::move(reason)});
        }
    }
    return FlagSet{std::move(compiled)};
}

}  // namespace flagdata
