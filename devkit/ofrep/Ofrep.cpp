// OFREP documents: the evaluation context out, bulk answers and change notifications in.

#include "ofrep/Ofrep.h"

#include "flagdata/Json.h"
#include "ofrep/Http.h"

namespace ofrep {

namespace {

using flagdata::json;

std::string eventStreamOf(const json& entry, const std::string& serviceUrl) {
    if (!entry.is_object())
        return {};
    auto type = entry.find("type");
    // Entries of other types are for other kinds of client.
    if (type == entry.end() || *type != "sse")
        return {};
    auto url = entry.find("url");
    if (url != entry.end() && url->is_string())
        return http::resolve(serviceUrl, url->get<std::string>());
    auto endpoint = entry.find("endpoint");
    if (endpoint == entry.end() || !endpoint->is_object())
        return {};
    auto requestUri = endpoint->find("requestUri");
    // A path on the origin; "//host/..." would be another host's.
    if (requestUri == endpoint->end() || !requestUri->is_string() ||
        requestUri->get<std::string>().rfind('/', 0) != 0 ||
        requestUri->get<std::string>().rfind("//", 0) == 0)
        return {};
    std::string origin = serviceUrl;
    auto given = endpoint->find("origin");
    if (given != endpoint->end() && given->is_string())
        origin = http::resolve(serviceUrl, given->get<std::string>());
    if (origin.empty())
        return {};
    return http::resolve(origin, requestUri->get<std::string>());
}

}  // namespace

std::string evaluationRequest(const flagdata::User& user) {
    json context = json::object();
    if (user.custom.is_object())
        for (const auto& [name, value] : user.custom.items())
            context[name] = value;
    // The user's own attributes win over custom ones of the same name, as they do in the rules.
    context["targetingKey"] = user.key;
    context["email"] = user.email;
    context["country"] = user.country;
    context["anonymous"] = user.anonymous;
    // A host's text need not be UTF-8; JSON must be.
    return flagdata::dumpJson(json{{"context", std::move(context)}});
}

std::optional<BulkAnswer> readBulkAnswer(const std::string& body, const std::string& serviceUrl,
                                         std::string& error) {
    if (flagdata::nestedTooDeep(body)) {
        error =
            "is nested too deeply (more than " + std::to_string(flagdata::kMaxDepth) + " levels)";
        return std::nullopt;
    }
    json document = json::parse(body, nullptr, false);
    if (document.is_discarded()) {
        error = flagdata::describe(flagdata::DataError::NotJson);
        return std::nullopt;
    }
    auto flags = document.is_object() ? document.find("flags") : document.end();
    if (!document.is_object() || flags == document.end() || !flags->is_array()) {
        error = "has no \"flags\" array";
        return std::nullopt;
    }
    BulkAnswer answer;
    for (json& item : *flags) {
        if (!item.is_object())
            continue;
        auto key = item.find("key");
        auto value = item.find("value");
        // A failed evaluation, or one that leaves the choice to the caller's default, has no
        // value: the flag reads as unknown.
        if (key == item.end() || !key->is_string() || value == item.end())
            continue;
        answer.values[key->get<std::string>()] = std::move(*value);
    }
    auto streams = document.find("eventStreams");
    if (streams != document.end() && streams->is_array()) {
        for (const json& entry : *streams) {
            answer.eventStream = eventStreamOf(entry, serviceUrl);
            if (!answer.eventStream.empty())
                break;
        }
    }
    return answer;
}

std::optional<Notification> readNotification(const std::string& data) {
    json document = flagdata::parseJson(data);
    if (!document.is_object())
        return std::nullopt;
    auto type = document.find("type");
    if (type == document.end() || !type->is_string())
        return std::nullopt;
    Notification notification;
    notification.type = type->get<std::string>();
    notification.refetch = notification.type == "refetchEvaluation";
    auto etag = document.find("etag");
    if (etag != document.end() && etag->is_string())
        notification.etag = etag->get<std::string>();
    auto lastModified = document.find("lastModified");
    if (lastModified != document.end()) {
        if (lastModified->is_string())
            notification.lastModified = lastModified->get<std::string>();
        else if (lastModified->is_number_integer())
            notification.lastModified = lastModified->dump();
    }
    return notification;
}

}  // namespace ofrep
