#include "Output.h"

#include <iomanip>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Console.h"
#include "Stop.h"

namespace qoflags {

namespace {

using nlohmann::json;

std::string shown(const json& value) {
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void printLine(const Options& options, const std::string& user, const Flag& flag,
               const Reading& reading, const char* event) {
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
            std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        } else {
            std::cout << std::left << std::setw(24) << flag.key << " " << std::setw(7)
                      << typeName(flag.type) << " "
                      << (reading.value    ? shown(*reading.value)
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
    stop().output([&] { errorLine("qo-flags: " + text); });
}

void printTable(Qo::LDCSDKWrapper& client, const Options& options, const std::string& user,
                const std::vector<Flag>& flags) {
    if (!options.jsonLines) {
        stop().output([&] {
            if (!user.empty())
                std::cout << "user " << user << "\n";
            std::cout << std::left << std::setw(24) << "FLAG"
                      << " " << std::setw(7) << "TYPE"
                      << " VALUE\n";
        });
    }
    for (const Flag& flag : flags)
        printLine(options, user, flag, read(client, flag));
}

}  // namespace qoflags
