#include "Output.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Console.h"
#include "Stop.h"
#include "flagdata/Json.h"

namespace qoflags {

namespace {

using nlohmann::json;

// The narrowest key column: the table has always been this wide.
constexpr std::size_t kMinimumKeyWidth = 24;

// A control character would break the row it is in: it is written the way JSON writes it.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(u));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

// Columns are counted in characters, not in the bytes of their UTF-8.
std::size_t columns(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

std::string padded(const std::string& text, std::size_t width) {
    const std::size_t used = columns(text);
    return used >= width ? text : text + std::string(width - used, ' ');
}

// A JSON read is shown as the JSON it gave, so that the string "null" and null differ; a string
// read is shown as its text.
std::string shown(const json& value, Type type) {
    if (value.is_string() && type != Type::Json)
        return escaped(value.get<std::string>());
    return flagdata::dumpJson(value);
}

}  // namespace

std::size_t keyWidth(const std::vector<Flag>& flags) {
    std::size_t width = kMinimumKeyWidth;
    for (const Flag& flag : flags)
        width = std::max(width, columns(escaped(flag.key)));
    return width;
}

void printLine(const Options& options, const std::string& user, const Flag& flag,
               const Reading& reading, std::size_t width, const char* event) {
    stop().output([&] {
        if (options.jsonLines) {
            json line = {{"flag", flag.key}, {"type", typeName(flag.type)}};
            if (!user.empty())
                line["user"] = user;
            if (event)
                line["event"] = event;
            if (reading.value)
                line["value"] = *reading.value;
            else if (reading.absent)
                line["absent"] = true;
            else
                line["error"] = "no value";
            std::cout << flagdata::dumpJson(line) << "\n";
        } else {
            std::cout << padded(escaped(flag.key), width) << " " << padded(typeName(flag.type), 7)
                      << " "
                      << (reading.value    ? shown(*reading.value, flag.type)
                          : reading.absent ? "(absent)"
                                           : "(no value)");
            if (event)
                std::cout << "  (" << event << ")";
            std::cout << "\n";
        }
        std::cout.flush();
    });
}

void say(const std::string& text) {
    // What is on stdout so far comes first when both go to one file.
    stop().output([&] {
        std::cout.flush();
        errorLine("qo-flags: " + text);
    });
}

void printTable(Qo::LDCSDKWrapper& client, const Options& options, const std::string& user,
                const std::vector<Flag>& flags) {
    const std::size_t width = keyWidth(flags);
    if (!options.jsonLines) {
        stop().output([&] {
            if (!user.empty())
                std::cout << "user " << escaped(user) << "\n";
            std::cout << padded("FLAG", width) << " " << padded("TYPE", 7) << " VALUE\n";
            std::cout.flush();
        });
    }
    for (const Flag& flag : flags)
        printLine(options, user, flag, read(client, flag), width);
}

}  // namespace qoflags
