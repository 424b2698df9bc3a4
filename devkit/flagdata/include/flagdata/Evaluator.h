#pragma once

// The flag data format and its evaluation: one piece of code that every flag service (the
// in-process one and the network one) evaluates with, so that the two can never disagree.
// Plain functions of their inputs: no threads, no files, no global state.
//
// The format (devkit/flagdata/README.md has every shape with an example):
//   {"flags": {"KEY": {"value": V,
//                      "targets": {"USER KEY": V, ...},
//                      "rules": [{"attribute": "NAME", "in": [V, ...], "value": V}, ...]}}}
// A user's value is the target for its key, else the value of the first rule that matches, else
// the flag's own value. Beside those: named "variants", a "defaultVariant", "variantTargets",
// rules with an "op" and "values", a rule or flag "rollout" over variants, "disabled" and
// "metadata". A definition the evaluator cannot use is refused at load, alone.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace flagdata {

using nlohmann::json;

// Whom flags are evaluated for. Rules name these as "key", "email", "country", "anonymous", and
// each custom attribute by its own name.
struct User {
    std::string key;
    std::string email;
    std::string country;
    bool anonymous = false;
    json custom;  // an object of custom attributes; anything else has none
};

// Documents nested deeper than this are refused before they are parsed, so that neither the
// parser nor anything walking the result can run off the stack. It is also the deepest answer a
// client of the flag service reads: every limit on what the service accepts follows from it.
constexpr int kMaxDepth = 512;
bool nestedTooDeep(std::string_view text, int maxDepth = kMaxDepth);

// The deepest place a flag's value is ever sent to a client: the bulk answer's
// {"flags":[{"value": V}]}, three levels down (the single-flag answer and the change-stream
// events hold it shallower or not at all).
constexpr int kAnswerEnvelopeDepth = 3;
// A value nested deeper than this would make answers that every client refuses, so a definition
// that holds one is refused, whether it comes from a data file or the admin API.
constexpr int kMaxValueDepth = kMaxDepth - kAnswerEnvelopeDepth;
// A data file holds its values up to five levels further down than that (in
// {"flags":{"KEY":{"rules":[{"value": V}]}}}). It is read to twice the depth clients read, so
// that a value too deep for them refuses its own flag, with the reason, and the rest is served;
// only a file deeper still is refused whole.
constexpr int kMaxDataDepth = 2 * kMaxDepth;

// Whether `value` has more than `levels` levels of arrays and objects (a scalar has none).
bool deeperThan(const json& value, int levels);

// Whether `text` holds nothing but white space: a body or a document that says nothing at all,
// which deserves a word of its own rather than "not valid JSON".
bool blank(std::string_view text);

// Parses JSON text; discarded when it is not JSON or is nested deeper than kMaxDepth.
json parseJson(std::string_view text);

enum class DataError { None, NotJson, TooDeep, NoFlags };
// "" for None; otherwise what is wrong, to follow the name of where the data came from.
const char* describe(DataError error);

// Where in a text a parser stopped, as an editor shows it: both from 1, the column in characters
// (UTF-8 sequences count once) so that it matches the cursor of whoever fixes the file.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
    bool operator==(const TextPosition& other) const {
        return line == other.line && column == other.column;
    }
};
// The position of the byte numbered `byte` (from 1, as nlohmann's parse_error counts; one past
// the end for an unexpected end of input) in `text`.
TextPosition positionOf(std::string_view text, std::size_t byte);

namespace detail {
struct Compiled;
}

// The flags checked and laid out for evaluation once, when they are read; immutable, cheap to
// copy and safe to share between threads. The JSON definitions stay what callers see and edit;
// this is derived from them by compile().
struct FlagSet {
    std::shared_ptr<const detail::Compiled> compiled;
    std::size_t size() const;
    bool contains(const std::string& key) const;
};

// A definition the evaluator cannot use, left out of the data while the other flags are served.
struct Refusal {
    std::string key;
    std::string reason;  // e.g. "rollout weights add up to 90, not 100"
    // One line for a log: flag "beta": rollout weights add up to 90, not 100
    std::string line() const;
    bool operator==(const Refusal& other) const {
        return key == other.key && reason == other.reason;
    }
};

// Compiles every usable definition of `flags` (an object of flag key to definition) and, when
// `refused` is given, appends the others to it, in key order.
FlagSet compile(const json& flags, std::vector<Refusal>* refused = nullptr);

struct Data {
    json flags = json::object();  // flag key to definition, the refused ones left out
    DataError error = DataError::None;
    // For NotJson, where and why the parser stopped, to follow describe():
    // "at line 3, column 14: syntax error while parsing object - unexpected end of input; ..."
    std::string errorAt;
    std::vector<Refusal> refused;  // in key order
    FlagSet compiled;              // the flags above, ready to evaluate
};
// Reads a flag data document. On error, flags stays empty.
Data parse(std::string_view text);

// The user's attribute called `name`; null when the user has none.
json attribute(const User& user, const std::string& name);

// How a value was chosen: the flag has no targets or rules (Static), a target or rule chose it
// (TargetingMatch), or it has some but none matched (Default); a rollout bucketed the user (Split);
// the flag is switched off and gives no value at all (Disabled).
enum class Reason { Static, TargetingMatch, Default, Split, Disabled };
// "STATIC", "TARGETING_MATCH", "DEFAULT", "SPLIT", "DISABLED"
const char* reasonName(Reason reason);

struct Evaluation {
    json value;  // null for a disabled flag, whose readers use their own default
    Reason reason = Reason::Static;
    std::string variant;  // the variant that gave the value; empty when a plain value did
    json metadata;        // the flag's "metadata" object; null when it has none
};

// One flag for the user; nothing when `flags` has no such flag (or it was refused).
std::optional<Evaluation> evaluate(const FlagSet& flags, const std::string& key, const User& user);
// The same from JSON definitions, compiling the one definition on every call: for callers that
// evaluate a flag now and then. Whatever reads data once and evaluates often should keep the
// FlagSet of parse() or compile().
std::optional<Evaluation> evaluate(const json& flags, const std::string& key, const User& user);

using Values = std::map<std::string, json>;
// Every flag's value for the user; a disabled flag has none and is left out.
Values evaluate(const FlagSet& flags, const User& user);
Values evaluate(const json& flags, const User& user);

// Every flag's whole evaluation for the user, disabled ones included.
using Evaluations = std::map<std::string, Evaluation>;
Evaluations evaluateAll(const FlagSet& flags, const User& user);

// The bucket, 0 to 99, that a rollout of flag `flagKey` puts the user with `userKey` in: the
// FNV-1a 64 hash of the flag key's bytes, one zero byte and the user key's bytes, passed through
// MurmurHash3's 64-bit finalizer (fmix64); its upper 32 bits times 100, divided by 2^32. The same
// on every machine and in every release: changing it moves users between variants.
int bucket(std::string_view flagKey, std::string_view userKey);

// What a flag listener hears: the value changed (or the flag is new), or the flag is gone.
enum class Change { Changed = 0, Deleted = 1 };
using Changes = std::vector<std::pair<std::string, Change>>;
// Appends the flags whose values differ between two evaluations: changed ones first, in key
// order, then deleted ones, in key order.
void changes(const Values& before, const Values& after, Changes& out);

}  // namespace flagdata
