#pragma once

// The flag data format and its evaluation: one piece of code that every flag service (the
// in-process one and the network one) evaluates with, so that the two can never disagree.
// Plain functions of their inputs: no threads, no files, no global state.
//
// The format:
//   {"flags": {"KEY": {"value": V,
//                      "targets": {"USER KEY": V, ...},
//                      "rules": [{"attribute": "NAME", "in": [V, ...], "value": V}, ...]}}}
// A user's value is the target for its key, else the value of the first rule that matches, else
// the flag's own value. A definition without "value" is not a flag.

#include <cstddef>
#include <map>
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
// parser nor anything walking the result can run off the stack.
constexpr int kMaxDepth = 512;
bool nestedTooDeep(std::string_view text, int maxDepth = kMaxDepth);

// Parses JSON text; discarded when it is not JSON or is nested deeper than kMaxDepth.
json parseJson(std::string_view text);

enum class DataError { None, NotJson, TooDeep, NoFlags };
// "" for None; otherwise what is wrong, to follow the name of where the data came from.
const char* describe(DataError error);

struct Data {
    json flags = json::object();  // flag key to definition
    DataError error = DataError::None;
};
// Reads a flag data document. On error, flags stays empty.
Data parse(std::string_view text);

// The user's attribute called `name`; null when the user has none.
json attribute(const User& user, const std::string& name);

// How a value was chosen: the flag has no targets or rules (Static), a target or rule chose it
// (TargetingMatch), or it has some but none matched (Default).
enum class Reason { Static, TargetingMatch, Default };
const char* reasonName(Reason reason);  // "STATIC", "TARGETING_MATCH", "DEFAULT"

struct Evaluation {
    json value;
    Reason reason = Reason::Static;
};

// One flag for the user; nothing when `flags` has no such flag.
std::optional<Evaluation> evaluate(const json& flags, const std::string& key, const User& user);

using Values = std::map<std::string, json>;
// Every flag's value for the user.
Values evaluate(const json& flags, const User& user);

// What a flag listener hears: the value changed (or the flag is new), or the flag is gone.
enum class Change { Changed = 0, Deleted = 1 };
using Changes = std::vector<std::pair<std::string, Change>>;
// Appends the flags whose values differ between two evaluations: changed ones first, in key
// order, then deleted ones, in key order.
void changes(const Values& before, const Values& after, Changes& out);

}  // namespace flagdata
