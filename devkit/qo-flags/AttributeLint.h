#pragma once

// The attribute document, checked against what the library reads.

#include <string>
#include <vector>

namespace qoflags {

// What the library will ignore or take otherwise than meant, element by element. The library itself
// says nothing about any of it.
std::vector<std::string> attributeProblems(const std::string& text);

// Warns on stderr about each problem of the document `option` gave, then shows the format.
void warnAboutAttributes(const std::string& option, const std::string& text);

}  // namespace qoflags
