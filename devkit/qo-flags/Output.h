#pragma once

// What the program prints: the flags as a table or as JSON lines on stdout, and its own messages on
// stderr. Nothing is printed once a stop is under way.

#include <cstddef>
#include <string>
#include <vector>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>

#include "FlagType.h"
#include "Options.h"
#include "Reading.h"

namespace qoflags {

// The width of the key column of a table of `flags`: their longest key as shown, or more.
std::size_t keyWidth(const std::vector<Flag>& flags);

// One flag: a table row (its key padded to `width`), or a JSON line; `event` tells a change from
// the first reading.
void printLine(const Options& options, const std::string& user, const Flag& flag,
               const Reading& reading, std::size_t width, const char* event = nullptr);

// Reads `flags` and prints them, a table under its heading (and the user's name, if any) or one
// JSON line each.
void printTable(Qo::LDCSDKWrapper& client, const Options& options, const std::string& user,
                const std::vector<Flag>& flags);

// A message of the program's own on stderr.
void say(const std::string& text);

}  // namespace qoflags
