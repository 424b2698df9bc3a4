#pragma once

// Reading a flag as the host does, and telling a value from the default the host gave.

#include <optional>

#include <nlohmann/json.hpp>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>

#include "FlagType.h"

namespace qoflags {

// What a read gave: a value, no value of the type read (the flag is absent), or nothing at all (no
// client).
struct Reading {
    std::optional<nlohmann::json> value;
    bool absent = false;
};

// The host cannot tell a default from a value, so the flag is read twice with two different
// defaults: a flag the client has a value for gives that value both times, an absent one gives back
// each default. (A value that changes between the two reads cannot turn into both.)
Reading read(Qo::LDCSDKWrapper& client, const Flag& flag);

}  // namespace qoflags
