// OFREP documents from the service's side: the context in, the evaluations and refusals out.

#include "ofrep/Evaluation.h"

#include <utility>

namespace ofrep {

namespace {

// A member that must be a string when present; null counts as absent.
std::optional<ContextError> stringMember(const json& context, const char* name, std::string& out) {
    // `out` is written only for an actual string; an absent or null member leaves the caller's
    // default.
    auto found = context.find(name);
    if (found == context.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        return ContextError{"INVALID_CONTEXT", std::string("\"") + name + "\" must be a string"};
    out = found->get<std::string>();
    return std::nullopt;
}

}  // namespace

// Fills `user` only on success; after an error it still holds what the caller passed in. The
// checks run from the outside in, so the first problem found is the one reported.
std::optional<ContextError> readUser(std::string_view body, flagdata::User& user) {
    if (flagdata::blank(body))
        return ContextError{"PARSE_ERROR", "the request body is empty; send {\"context\": {...}}"};
    // Must precede the parse below, which would otherwise build a document of any depth.
    if (flagdata::nestedTooDeep(body))
        return ContextError{"PARSE_ERROR", "the request body is nested deeper than 512 levels"};
    json request = json::parse(body.begin(), body.end(), nullptr, false);
    if (request.is_discarded())
        return ContextError{"PARSE_ERROR", "the request body is not valid JSON"};
    if (!request.is_object())
        return ContextError{"INVALID_CONTEXT", "the request body must be a JSON object"};
    auto context = request.find("context");
    if (context == request.end() || !context->is_object())
        return ContextError{"INVALID_CONTEXT", "the request has no \"context\" object"};
    auto targetingKey = context->find("targetingKey");
    if (targetingKey == context->end())
        return ContextError{"INVALID_CONTEXT", "the context has no \"targetingKey\""};
    // Unlike the optional members, a null here is refused, while an empty string is accepted.
    if (!targetingKey->is_string())
        return ContextError{"INVALID_CONTEXT", "\"targetingKey\" must be a string"};

    // Collected in a local first, because the members below can still turn the request down.
    flagdata::User read;
    read.key = targetingKey->get<std::string>();
    if (auto error = stringMember(*context, "email", read.email))
        return error;
    if (auto error = stringMember(*context, "country", read.country))
        return error;
    auto anonymous = context->find("anonymous");
    // Null counts as absent, leaving the default of false; strings such as "true" are refused, not
    // converted.
    if (anonymous != context->end() && !anonymous->is_null()) {
        if (!anonymous->is_boolean())
            return ContextError{"INVALID_CONTEXT", "\"anonymous\" must be true or false"};
        read.anonymous = anonymous->get<bool>();
    }
    read.custom = json::object();
    for (auto& [name, value] : context->items()) {
        // The four names with fields of their own stay out of `custom`. Everything else is kept
        // with its JSON type, nulls included.
        if (name != "targetingKey" && name != "email" && name != "country" && name != "anonymous")
            read.custom[name] = std::move(value);
    }
    user = std::move(read);
    return std::nullopt;
}

// Differs from flagdata::reasonName() in one case: Default is sent as "UNKNOWN", not "DEFAULT".
// Keep the two apart when changing either.
const char* reasonCode(flagdata::Reason reason) {
    switch (reason) {
        case flagdata::Reason::Static:
            return "STATIC";
        case flagdata::Reason::TargetingMatch:
            return "TARGETING_MATCH";
        case flagdata::Reason::Default:
            return "UNKNOWN";
        case flagdata::Reason::Split:
            return "SPLIT";
        case flagdata::Reason::Disabled:
            return "DISABLED";
    }
    return "UNKNOWN";
}

namespace {

// Optional members are left out rather than sent empty, so a disabled flag without variant or
// metadata becomes {"key": "beta", "reason": "DISABLED"}.
json answer(const std::string& key, flagdata::Evaluation evaluation) {
    json body = {{"key", key}, {"reason", reasonCode(evaluation.reason)}};
    // OFREP has no null value: an answer without one tells the client to use its own default, as
    // for a disabled flag. A null sent as it is reads as null to a client that asked for an object.
    if (evaluation.reason != flagdata::Reason::Disabled && !evaluation.value.is_null())
        body["value"] = std::move(evaluation.value);
    if (!evaluation.variant.empty())
        body["variant"] = std::move(evaluation.variant);
    if (evaluation.metadata.is_object() && !evaluation.metadata.empty())
        body["metadata"] = std::move(evaluation.metadata);
    return body;
}

Evaluated evaluated(const std::string& key, std::optional<flagdata::Evaluation> evaluation) {
    // No evaluation means the flag is not in the data or its definition was refused; the client
    // gets the same 404 for both. A disabled flag does have an evaluation and is answered with
    // 200.
    if (!evaluation)
        return {404,
                {{"key", key},
                 {"errorCode", "FLAG_NOT_FOUND"},
                 {"errorDetails", "flag '" + key + "' was not found"}}};
    return {200, answer(key, std::move(*evaluation))};
}

}  // namespace

Evaluated evaluateOne(const flagdata::FlagSet& flags, const std::string& key,
                      const flagdata::User& user) {
    return evaluated(key, flagdata::evaluate(flags, key, user));
}

// The one definition asked for is compiled, not every flag of the data.
Evaluated evaluateOne(const json& flags, const std::string& key, const flagdata::User& user) {
    return evaluated(key, flagdata::evaluate(flags, key, user));
}

json evaluateAll(const flagdata::FlagSet& flags, const flagdata::User& user,
                 const std::string& streamRequestUri) {
    json list = json::array();
    // Disabled flags are listed too, without a value. The evaluations come from a std::map, so the
    // list is in key order, and each can be moved out because the map is a temporary.
    for (auto& [key, evaluation] : flagdata::evaluateAll(flags, user))
        list.push_back(answer(key, std::move(evaluation)));
    // The stream entry comes out as [{"type": "sse", "endpoint": {"requestUri": URI}}], with the
    // URI passed through as given.
    return {{"flags", std::move(list)},
            {"eventStreams",
             json::array({{{"type", "sse"}, {"endpoint", {{"requestUri", streamRequestUri}}}}})}};
}

json evaluateAll(const json& flags, const flagdata::User& user,
                 const std::string& streamRequestUri) {
    // Compiles every definition on each call, so a caller that answers often should keep a FlagSet
    // and use the overload above. Anything but an object is treated as having no flags and yields
    // an empty list. No refusal list is passed, so refused definitions are missing from the answer
    // without a reason.
    return evaluateAll(flagdata::compile(flags.is_object() ? flags : json::object()), user,
                       streamRequestUri);
}

json contextErrorBody(const ContextError& error, const std::optional<std::string>& key) {
    json body = {{"errorCode", error.code}, {"errorDetails", error.details}};
    // The key appears only when the caller supplies one, as there is none to name when the request
    // was for all flags.
    if (key)
        body["key"] = *key;
    return body;
}

}  // namespace ofrep
