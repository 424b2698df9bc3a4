// The evaluator's hot path over compiled flags: no copies of names or values until the result is
// built, each attribute looked up at most once per flag.

#include <algorithm>
#include <array>

#include "Compiled.h"

namespace flagdata::detail {

namespace {

// A user's attribute as the rules of one flag see it, looked up when a rule first names it. Its
// number and version are parsed the first time an operator asks for them.
struct Seen {
    enum State : std::uint8_t { Unseen, Missing, Text, Bool, Other };
    State state = Unseen;
    bool truth = false;
    std::int8_t numberState = 0;  // 0: not tried yet, 1: is one, -1: is not one
    std::int8_t versionState = 0;
    std::string_view text;
    const json* value = nullptr;  // the custom attribute; null for the built-in fields
    Number number;
    Version version;
};

Seen lookUp(const Attribute& attribute, const User& user) {
    Seen seen;
    switch (attribute.field) {
        case Field::Key:
            seen.state = Seen::Text;
            seen.text = user.key;
            return seen;
        case Field::Email:
            seen.state = Seen::Text;
            seen.text = user.email;
            return seen;
        case Field::Country:
            seen.state = Seen::Text;
            seen.text = user.country;
            return seen;
        case Field::Anonymous:
            seen.state = Seen::Bool;
            seen.truth = user.anonymous;
            return seen;
        case Field::Custom:
            break;
    }
    seen.state = Seen::Missing;
    if (!user.custom.is_object())
        return seen;
    auto found = user.custom.find(attribute.name);
    // A custom attribute set to null is one the user does not have.
    if (found == user.custom.end() || found->is_null())
        return seen;
    seen.value = &*found;
    if (found->is_string()) {
        seen.state = Seen::Text;
        seen.text = found->get_ref<const std::string&>();
    } else {
        seen.state = Seen::Other;
    }
    return seen;
}

bool hasNumber(Seen& seen) {
    if (seen.numberState == 0) {
        bool is = false;
        if (seen.value && seen.value->is_number())
            is = numberOf(*seen.value, seen.number);
        else if (seen.state == Seen::Text)
            is = parseNumber(seen.text, seen.number);
        seen.numberState = is ? 1 : -1;
    }
    return seen.numberState > 0;
}

bool hasVersion(Seen& seen) {
    if (seen.versionState == 0)
        seen.versionState =
            seen.state == Seen::Text && parseVersion(seen.text, seen.version) ? 1 : -1;
    return seen.versionState > 0;
}

bool in(const Rule& rule, const Seen& seen) {
    if (seen.value) {
        for (const Operand& o : rule.operands)
            if (o.value == *seen.value)
                return true;
    } else if (seen.state == Seen::Text) {
        for (const Operand& o : rule.operands)
            if (o.isString && o.text == seen.text)
                return true;
    } else {
        for (const Operand& o : rule.operands)
            if (o.value.is_boolean() && o.value.get<bool>() == seen.truth)
                return true;
    }
    return false;
}

template <typename Test>
bool any(const Rule& rule, Test&& test) {
    for (const Operand& o : rule.operands)
        if (test(o))
            return true;
    return false;
}

bool matches(const Rule& rule, Seen& seen) {
    if (seen.state == Seen::Missing)
        return false;
    const std::string_view text = seen.text;
    switch (rule.op) {
        case Op::In:
            return in(rule, seen);
        case Op::StartsWith:
            return seen.state == Seen::Text && any(rule, [text](const Operand& o) {
                       return text.substr(0, o.text.size()) == o.text;
                   });
        case Op::EndsWith:
            return seen.state == Seen::Text && any(rule, [text](const Operand& o) {
                       return text.size() >= o.text.size() &&
                              text.substr(text.size() - o.text.size()) == o.text;
                   });
        case Op::Contains:
            return seen.state == Seen::Text && any(rule, [text](const Operand& o) {
                       return text.find(o.text) != std::string_view::npos;
                   });
        case Op::Lt:
        case Op::Lte:
        case Op::Gt:
        case Op::Gte: {
            if (!hasNumber(seen))
                return false;
            const Op op = rule.op;
            const Number& n = seen.number;
            return any(rule, [op, &n](const Operand& o) {
                int c = compare(n, o.number);
                return op == Op::Lt    ? c < 0
                       : op == Op::Lte ? c <= 0
                       : op == Op::Gt  ? c > 0
                                       : c >= 0;
            });
        }
        case Op::SemverEq:
        case Op::SemverLt:
        case Op::SemverLte:
        case Op::SemverGt:
        case Op::SemverGte: {
            if (!hasVersion(seen))
                return false;
            const Op op = rule.op;
            const Version& v = seen.version;
            return any(rule, [op, &v, text](const Operand& o) {
                int c = compare(v, text, o.version, o.text);
                switch (op) {
                    case Op::SemverEq:
                        return c == 0;
                    case Op::SemverLt:
                        return c < 0;
                    case Op::SemverLte:
                        return c <= 0;
                    case Op::SemverGt:
                        return c > 0;
                    default:
                        return c >= 0;
                }
            });
        }
    }
    return false;
}

// The attributes one flag's rules have looked up: inline for the usual handful, so that a single
// evaluation allocates nothing for them.
class Scratch {
public:
    Seen* fresh(std::size_t count) {
        if (count <= small_.size()) {
            std::fill_n(small_.begin(), count, Seen());
            return small_.data();
        }
        more_.assign(count, Seen());
        return more_.data();
    }

private:
    std::array<Seen, 8> small_;
    std::vector<Seen> more_;
};

struct Choice {
    const json* value = nullptr;  // null: disabled
    const std::string* variant = nullptr;
    Reason reason = Reason::Static;
};

Choice outcome(const Flag& flag, const Outcome& o, Reason reason, const User& user) {
    switch (o.kind) {
        case Outcome::Value:
            return {&flag.values[o.index], nullptr, reason};
        case Outcome::Variant:
            break;
        case Outcome::Rollout: {
            const int b = bucket(flag.key, user.key);
            const std::vector<Slice>& slices = flag.rollouts[o.index];
            auto slice = std::find_if(slices.begin(), slices.end(),
                                      [b](const Slice& s) { return b < s.upTo; });
            return outcome(flag, {Outcome::Variant, slice->variant}, Reason::Split, user);
        }
    }
    const auto& variant = flag.variants[o.index];
    return {&variant.second, &variant.first, reason};
}

Choice choose(const Flag& flag, const User& user, Scratch& scratch) {
    if (flag.disabled)
        return {nullptr, nullptr, Reason::Disabled};
    if (!flag.targets.empty()) {
        auto target = std::lower_bound(flag.targets.begin(), flag.targets.end(), user.key,
                                       [](const std::pair<std::string, Outcome>& t,
                                          const std::string& k) { return t.first < k; });
        if (target != flag.targets.end() && target->first == user.key)
            return outcome(flag, target->second, Reason::TargetingMatch, user);
    }
    if (!flag.rules.empty()) {
        Seen* seen = scratch.fresh(flag.attributes.size());
        for (const Rule& rule : flag.rules) {
            Seen& attribute = seen[rule.attribute];
            if (attribute.state == Seen::Unseen)
                attribute = lookUp(flag.attributes[rule.attribute], user);
            if (matches(rule, attribute))
                return outcome(flag, rule.outcome, Reason::TargetingMatch, user);
        }
    }
    return outcome(flag, flag.fallthrough, flag.targeted ? Reason::Default : Reason::Static, user);
}

Evaluation evaluation(const Flag& flag, const Choice& choice) {
    Evaluation out;
    out.reason = choice.reason;
    if (choice.value)
        out.value = *choice.value;
    if (choice.variant)
        out.variant = *choice.variant;
    out.metadata = flag.metadata;
    return out;
}

const Flag* find(const FlagSet& set, const std::string& key) {
    if (!set.compiled)
        return nullptr;
    const std::vector<Flag>& flags = set.compiled->flags;
    auto at = std::lower_bound(flags.begin(), flags.end(), key,
                               [](const Flag& f, const std::string& k) { return f.key < k; });
    return at != flags.end() && at->key == key ? &*at : nullptr;
}

}  // namespace

}  // namespace flagdata::detail

namespace flagdata {

std::size_t FlagSet::size() const {
    return compiled ? compiled->flags.size() : 0;
}

bool FlagSet::contains(const std::string& key) const {
    return detail::find(*this, key) != nullptr;
}

int bucket(std::string_view flagKey, std::string_view userKey) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    for (char c : flagKey)
        add(static_cast<unsigned char>(c));
    add(0);
    for (char c : userKey)
        add(static_cast<unsigned char>(c));
    // FNV-1a alone carries a change in the last bytes into its upper bits only faintly: user keys
    // that differ in their last digit would share a bucket. The finalizer spreads every bit.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return static_cast<int>(((hash >> 32) * 100) >> 32);
}

std::optional<Evaluation> evaluate(const FlagSet& flags, const std::string& key, const User& user) {
    const detail::Flag* flag = detail::find(flags, key);
    if (!flag)
        return std::nullopt;
    detail::Scratch seen;
    return detail::evaluation(*flag, detail::choose(*flag, user, seen));
}

std::optional<Evaluation> evaluate(const json& flags, const std::string& key, const User& user) {
    if (!flags.is_object())
        return std::nullopt;
    auto definition = flags.find(key);
    if (definition == flags.end())
        return std::nullopt;
    detail::Flag flag;
    if (!detail::compileFlag(key, *definition, flag).empty())
        return std::nullopt;
    detail::Scratch seen;
    return detail::evaluation(flag, detail::choose(flag, user, seen));
}

Values evaluate(const FlagSet& flags, const User& user) {
    Values values;
    if (!flags.compiled)
        return values;
    detail::Scratch seen;
    for (const detail::Flag& flag : flags.compiled->flags) {
        detail::Choice choice = detail::choose(flag, user, seen);
        if (choice.value)
            values.emplace_hint(values.end(), flag.key, *choice.value);
    }
    return values;
}

Values evaluate(const json& flags, const User& user) {
    return evaluate(compile(flags), user);
}

Evaluations evaluateAll(const FlagSet& flags, const User& user) {
    Evaluations all;
    if (!flags.compiled)
        return all;
    detail::Scratch seen;
    for (const detail::Flag& flag : flags.compiled->flags)
        all.emplace_hint(all.end(), flag.key,
                         detail::evaluation(flag, detail::choose(flag, user, seen)));
    return all;
}

}  // namespace flagdata
