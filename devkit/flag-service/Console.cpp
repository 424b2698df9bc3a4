/*
 * Answers the console's requests: its embedded page files, and the admin paths that list flags,
 * report status, preview an evaluation and open the status stream. Each handler returns an Action
 * for the caller to carry out. Those that read flag data take one snapshot and answer from it, so
 * the version they report belongs to the flags beside it, even if the store changes meanwhile.
 */
#include "Console.h"

#include <string>
#include <vector>

#include "EntityTag.h"
#include "ofrep/Evaluation.h"
#include "qo/NoDestructor.h"

namespace flagservice {

namespace {

// Nothing the page needs comes from elsewhere, and nothing inline runs: a value shown in the page
// that slipped into its markup could not run as script.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct ServedFile {
    std::string path;  // "/console/NAME", and "/console/" for index.html
    std::string_view contentType;
    std::string_view body;
    std::string tag;
};

// Built on the first call and shared by all later ones, so each file's tag is computed once. The
// bodies are views of the embedded bytes, not copies.
const std::vector<ServedFile>& servedFiles() {
    static qo::NoDestructor<std::vector<ServedFile>> files([] {
        std::vector<ServedFile> out;
        for (std::size_t i = 0; i < kConsoleFileCount; ++i) {
            const EmbeddedFile& file = kConsoleFiles[i];
            std::string_view body(reinterpret_cast<const char*>(file.data), file.size);
            std::string name = file.name;
            // index.html is listed as "/console/" alone, so a request for "/console/index.html"
            // finds nothing and gets the 404.
            out.push_back({"/console/" + (name == "index.html" ? std::string() : name),
                           consoleContentType(name), body, entityTag(body)});
        }
        return out;
    }());
    return *files;
}

Action flags(Endpoints& endpoints, unsigned version) {
    FlagStore::Snapshot data = endpoints.store().snapshot();
    return reply(version, 200, {{"version", data.version}, {"flags", *data.flags}});
}

// The bulk evaluation for the console, which has no client key: the admin side's own, for
// loopback peers only, and answered whatever outage the OFREP endpoints are staging, so that a
// preview still works while a host meets the outage.
Action evaluate(Endpoints& endpoints, const Request& request) {
    unsigned version = request.version();
    flagdata::User user;
    // A result here is the error; without one, `user` has been filled in and can be evaluated.
    if (auto error = ofrep::readUser(request.body(), user))
        return reply(version, 400, ofrep::contextErrorBody(*error, std::nullopt));
    FlagStore::Snapshot data = endpoints.store().snapshot();
    json body = ofrep::evaluateAll(*data.compiled, user, "");
    // The preview is a single answer, so the stream details meant for OFREP clients are taken out
    // and the data version put in.
    body.erase("eventStreams");
    body["version"] = data.version;
    return reply(version, 200, body);
}

}  // namespace

std::string_view consoleContentType(std::string_view name) {
    struct Type {
        std::string_view extension;
        std::string_view contentType;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
    };
    for (const Type& type : kTypes)
        if (name.size() > type.extension.size() &&
            name.substr(name.size() - type.extension.size()) == type.extension)
            return type.contentType;
    return "application/octet-stream";
}

Action consoleFile(const Request& request, std::string_view path) {
    unsigned version = request.version();
    if (request.method() != http::verb::get)
        return notAllowed(version, "GET");
    // Without the final slash a browser would resolve the page's relative links against "/"
    // instead of "/console/".
    if (path == "/console") {
        Action action = reply(version, 301, nullptr);
        action.response.set(http::field::location, "/console/");
        return action;
    }
    for (const ServedFile& file : servedFiles()) {
        // Paths are compared whole with the embedded list and never reach a file system, so
        // "/console/../x" is simply an unknown name.
        if (file.path != path)
            continue;
        Action action = reply(version, 200, nullptr);
        auto& response = action.response;
        response.set(http::field::etag, file.tag);
        // Kept, but asked about again on each load: a reload costs a 304, and a new build's page
        // is never hidden behind an old one.
        response.set(http::field::cache_control, "no-cache");
        response.set("Content-Security-Policy", kContentSecurityPolicy);
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        auto ifNoneMatch = request[http::field::if_none_match];
        if (!ifNoneMatch.empty() &&
            noneMatchHits(std::string_view(ifNoneMatch.data(), ifNoneMatch.size()), file.tag)) {
            // The tag, caching and security headers are already set and go out with the 304; the
            // content type and body below are skipped.
            response.result(http::status::not_modified);
            return action;
        }
        response.set(http::field::content_type,
                     boost::beast::string_view(file.contentType.data(), file.contentType.size()));
        // The response owns its body as a string, so the embedded bytes are copied for each full
        // answer.
        response.body() = std::string(file.body);
        return action;
    }
    return reply(version, 404, {{"errorDetails", "the console has no such file"}});
}

// The values are read one after another, not under one lock: a change landing after the snapshot
// can already be in "changes" while "version" is still the older one.
json consoleStatus(Endpoints& endpoints) {
    FlagStore::Snapshot data = endpoints.store().snapshot();
    return {
        {"version", data.version},
        {"modified", data.modified},
        {"flags", data.flags->size()},
        {"streams", endpoints.connections().streamCount()},
        {"outage", describe(endpoints.outage())},
        {"changes", endpoints.changes().describe()},
    };
}

// An empty result means the path is none of these, leaving the caller to go on; a known path with
// the wrong method is answered here.
std::optional<Action> consoleRoute(Endpoints& endpoints, const Request& request,
                                   std::string_view path) {
    unsigned version = request.version();
    bool get = request.method() == http::verb::get;
    if (path == "/admin/flags")
        return get ? flags(endpoints, version) : notAllowed(version, "GET");
    if (path == "/admin/status")
        return get ? reply(version, 200, consoleStatus(endpoints)) : notAllowed(version, "GET");
    if (path == "/admin/evaluate")
        return request.method() == http::verb::post ? evaluate(endpoints, request)
                                                    : notAllowed(version, "POST");
    if (path == "/admin/events") {
        if (!get)
            return notAllowed(version, "GET");
        // Beast writes the version as major times ten plus minor, so HTTP/1.0 is 10 and is turned
        // away.
        if (version < 11)
            return reply(version, 400, {{"errorDetails", "the status stream needs HTTP/1.1"}});
        Action action;
        // Only the kind is set: the caller opens the stream, so there is no response to fill in
        // here.
        action.kind = Action::Kind::ConsoleStream;
        return action;
    }
    return std::nullopt;
}

}  // namespace flagservice
