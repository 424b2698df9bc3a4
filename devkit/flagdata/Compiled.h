#pragma once

// The flags as the evaluator walks them. Everything a check needs is worked out when the data is
// read: attribute names become a built-in field or a per-flag slot, operators an enum, rule
// values their parsed form, targets a sorted table. A check then copies nothing and looks each
// attribute up once per flag, however many rules name it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Compare.h"
#include "flagdata/Evaluator.h"

namespace flagdata::detail {

enum class Field : std::uint8_t { Key, Email, Country, Anonymous, Custom };

enum class Op : std::uint8_t {
    In,
    StartsWith,
    EndsWith,
    Contains,
    Lt,
    Lte,
    Gt,
    Gte,
    SemverEq,
    SemverLt,
    SemverLte,
    SemverGt,
    SemverGte,
};

// One of a rule's values, in every form an operator may want it.
struct Operand {
    json value;  // as written, for "in"
    bool isString = false;
    std::string text;  // the string, when it is one
    Number number;     // for the numeric operators
    Version version;   // for the version operators, parsed from `text`
};

// What a target, a rule or the flag itself gives: a plain value, a variant, or a rollout.
struct Outcome {
    enum Kind : std::uint8_t { Value, Variant, Rollout };
    Kind kind = Value;
    std::uint32_t index = 0;  // into Flag::values, Flag::variants or Flag::rollouts
};

// A rollout's share of the buckets 0..99: the buckets below `upTo` not taken by an earlier slice.
struct Slice {
    int upTo = 0;
    std::uint32_t variant = 0;
};

struct Attribute {
    Field field = Field::Custom;
    std::string name;  // the custom attribute's name
};

struct Rule {
    std::uint32_t attribute = 0;  // into Flag::attributes
    Op op = Op::In;
    std::vector<Operand> operands;
    Outcome outcome;
};

struct Flag {
    std::string key;
    bool disabled = false;
    bool targeted = false;  // targets or rules: the fallthrough is Default, not Static
    bool hasFallthrough = false;
    Outcome fallthrough;
    std::vector<json> values;
    std::vector<std::pair<std::string, json>> variants;  // name and value
    std::vector<std::vector<Slice>> rollouts;
    std::vector<std::pair<std::string, Outcome>> targets;  // by user key, sorted
    std::vector<Attribute> attributes;                     // each one the rules name, once
    std::vector<Rule> rules;
    json metadata;
};

struct Compiled {
    std::vector<Flag> flags;  // by key, sorted
};

// Compiles one definition into `flag`; the reason it cannot be used otherwise, "" when it can.
std::string compileFlag(const std::string& key, const json& definition, Flag& flag);

}  // namespace flagdata::detail
