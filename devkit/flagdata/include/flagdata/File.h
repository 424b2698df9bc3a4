#pragma once

// Reading a flag data file: the one way every reader (the flag service at start and on each edit,
// the SDK stand-in's in-process service, the host program's check) takes a file, so that all of
// them accept the same files and say the same thing about the ones they refuse.

#include <string>
#include <vector>

#include "flagdata/Evaluator.h"

namespace flagdata {

struct File {
    json flags = json::object();  // flag key to definition; empty when the file was refused
    std::string text;             // the file as read, to notice later edits
    // Empty when the flags can be served; otherwise why not, as a sentence that names the file:
    // "cannot read PATH: REASON", "PATH is a directory, not a flag data file", "PATH is empty",
    // or PATH followed by what describe() says of its contents, and for text that is not JSON
    // where the parser stopped: "PATH is not valid JSON at line 3, column 14: syntax error ...".
    std::string error;
    // The flags left out while the rest is served, one line each for the reader's log:
    // PATH: flag "beta": rollout weights add up to 90, not 100
    std::vector<std::string> refused;
    FlagSet compiled;  // the flags above, ready to evaluate
};

File load(const std::string& path);

}  // namespace flagdata
