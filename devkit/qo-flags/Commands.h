#pragma once

// The commands: get, switch-user and watch, each through a client started as the options say.

#include "Options.h"

namespace qoflags {

// Checks the data and the attribute documents, plays the host, starts the client and runs the
// command; the program's exit status.
int run(const Options& options);

}  // namespace qoflags
