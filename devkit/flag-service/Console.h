#pragma once

// The flag console: a page in the browser, served at /console/ from files built into the program,
// and the admin routes it reads beside the admin API's own: the flags as defined, the service's
// status (data version, open change streams, outage, recent changes) once or as a stream, and an
// evaluation for any context that needs no client key.

#include <cstddef>
#include <string_view>

#include "Endpoints.h"

namespace flagservice {

// A file of devkit/flag-service/console/, built into the program (the generated ConsoleFiles.cpp).
struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};
extern const EmbeddedFile kConsoleFiles[];
extern const std::size_t kConsoleFileCount;

// The Content-Type a console file is served with, by its name's extension.
std::string_view consoleContentType(std::string_view name);

// GET /console/ and its files; /console redirects to /console/.
Action consoleFile(const Request& request, std::string_view path);

// The admin routes of the console, or nothing for a path that is none of them.
std::optional<Action> consoleRoute(Endpoints& endpoints, const Request& request,
                                   std::string_view path);

// What GET /admin/status answers, and each event of GET /admin/events carries.
json consoleStatus(Endpoints& endpoints);

}  // namespace flagservice
