#pragma once

#include <cstdio>
#include <string>

namespace qoflags {

// One line of the program's own on stderr, in one write: SDK threads and the signal thread write
// there too, and a line must not be torn by theirs.
inline void errorLine(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qoflags
