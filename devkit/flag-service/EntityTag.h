#pragma once

// Entity tags of the bulk evaluation's answers, and the If-None-Match test against them.

#include <string>
#include <string_view>

#include "flagdata/Evaluator.h"

namespace flagservice {

// A strong entity tag for a response body: the same body always gives the same tag, and any
// other body another one. Quoted, as it goes on the wire.
std::string entityTag(std::string_view body);

// The strong entity tag of the bulk answer for `user` from the data that `seed` stands for (its
// digest, its version and the service's URL, which the answer names). The answer is a function of
// those alone, so the tag is known before anything is evaluated, and an unchanged poll is
// answered without evaluating: the same seed and user always give the same tag; another user, or
// data that changed, another one. The user counts as the evaluator reads it, so two bodies that
// differ only in spacing or the order of members give one tag.
std::string answerTag(std::string_view seed, const flagdata::User& user);

// Whether an If-None-Match header value names `tag` (a list, weak tags and "*" included).
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag);

}  // namespace flagservice
