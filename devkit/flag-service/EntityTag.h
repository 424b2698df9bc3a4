#pragma once

// Entity tags of the bulk evaluation's answers, and the If-None-Match test against them.

#include <string>
#include <string_view>

namespace flagservice {

// A strong entity tag for a response body: the same body always gives the same tag, and any
// other body another one. Quoted, as it goes on the wire.
std::string entityTag(std::string_view body);

// Whether an If-None-Match header value names `tag` (a list, weak tags and "*" included).
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag);

}  // namespace flagservice
