/*
 * Computes what the service answers without touching a socket: it reads request bodies, builds
 * JSON, event and tag text, and decides who may call. An evaluation request goes through readUser,
 * whose User then feeds evaluateOne or evaluateAll, or whose error feeds contextErrorBody. Admin
 * bodies go through flagDefinition and readOutage, which report a refusal through `error` and an
 * empty result. The functions keep no state between calls; the only lasting data is the list of
 * digests in ClientKeys, filled by its constructor and then only read.
 */
#include "Protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>

#include <boost/asio/ip/address.hpp>

namespace flagservice {

namespace {

// Flag keys come from request paths and may hold any bytes; a body must still be valid JSON text.
std::string dumpJson(const json& value) {
    // The default handler throws on bytes that are not UTF-8; this one writes U+FFFD in their
    // place. Indent -1 keeps the text on one line, which refetchEvent relies on.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// True for empty text too. The cast matters because isspace is undefined for negative values,
// which a plain char above 0x7F may be.
bool blank(std::string_view text) {
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A member that must be a string when present; null counts as absent.
std::optional<ContextError> stringMember(const json& context, const char* name, std::string& out) {
    auto found = context.find(name);
    // `out` is left alone here, so the User field keeps its default.
    if (found == context.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        return ContextError{"INVALID_CONTEXT", std::string("\"") + name + "\" must be a string"};
    out = found->get<std::string>();
    return std::nullopt;
}

}  // namespace

// Checks from the outside in, so the error names the outermost thing that is wrong. `user` is
// assigned only at the end and stays untouched on any error.
std::optional<ContextError> readUser(std::string_view body, flagdata::User& user) {
    if (blank(body))
        return ContextError{"PARSE_ERROR", "the request body is empty; send {\"context\": {...}}"};
    // Measured on the raw text, so an overly deep body never reaches the parser.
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
    if (!targetingKey->is_string())
        return ContextError{"INVALID_CONTEXT", "\"targetingKey\" must be a string"};

    flagdata::User read;
    read.key = targetingKey->get<std::string>();
    if (auto error = stringMember(*context, "email", read.email))
        return error;
    if (auto error = stringMember(*context, "country", read.country))
        return error;
    auto anonymous = context->find("anonymous");
    if (anonymous != context->end() && !anonymous->is_null()) {
        if (!anonymous->is_boolean())
            return ContextError{"INVALID_CONTEXT", "\"anonymous\" must be true or false"};
        read.anonymous = anonymous->get<bool>();
    }
    // Starts as an object, so a context without extra members gives {} rather than null.
    read.custom = json::object();
    // The four names already read are left out: {"targetingKey":"u1","plan":"pro"} leaves custom
    // as {"plan":"pro"}. Values can be moved out because the parsed request is dropped on return.
    for (auto& [name, value] : context->items()) {
        if (name != "targetingKey" && name != "email" && name != "country" && name != "anonymous")
            read.custom[name] = std::move(value);
    }
    user = std::move(read);
    return std::nullopt;
}

const char* reasonCode(flagdata::Reason reason) {
    switch (reason) {
        case flagdata::Reason::Static:
            return "STATIC";
        case flagdata::Reason::TargetingMatch:
            return "TARGETING_MATCH";
        case flagdata::Reason::Default:
            return "UNKNOWN";
    }
    return "UNKNOWN";
}

Evaluated evaluateOne(const json& flags, const std::string& key, const flagdata::User& user) {
    auto evaluation = flagdata::evaluate(flags, key, user);
    if (!evaluation)
        return {404,
                {{"key", key},
                 {"errorCode", "FLAG_NOT_FOUND"},
                 {"errorDetails", "flag '" + key + "' was not found"}}};
    return {
        200,
        {{"key", key}, {"value", evaluation->value}, {"reason", reasonCode(evaluation->reason)}}};
}

json evaluateAll(const json& flags, const flagdata::User& user, const std::string& streamUrl) {
    // Made an array up front, because a json that nothing was added to would be written as null.
    // Flags that are not an object therefore give an empty list, not an error.
    json list = json::array();
    if (flags.is_object()) {
        for (const auto& item : flags.items()) {
            if (auto evaluation = flagdata::evaluate(flags, item.key(), user))
                list.push_back({{"key", item.key()},
                                {"value", std::move(evaluation->value)},
                                {"reason", reasonCode(evaluation->reason)}});
        }
    }
    return {{"flags", std::move(list)},
            {"eventStreams", json::array({{{"type", "sse"}, {"url", streamUrl}}})}};
}

json contextErrorBody(const ContextError& error, const std::optional<std::string>& key) {
    json body = {{"errorCode", error.code}, {"errorDetails", error.details}};
    if (key)
        body["key"] = *key;
    return body;
}

// Gives 34 characters: 16 digest bytes as 32 hex digits, plus the two quotes.
std::string entityTag(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr);
    // Half of SHA-256 keeps tags short and still makes a collision between two states of a
    // local service's data unthinkable.
    std::string tag = "\"";
    char hex[3];
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        tag += hex;
    }
    tag += '"';
    return tag;
}

// Compares tags with their quotes and any W/ removed, which is the weak comparison HTTP asks for
// in If-None-Match. With tag "b2" and the header W/"a1", "b2", the first round compares a1 and
// misses, the second compares b2 and hits. An empty header hits nothing.
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag) {
    std::string_view bare = tag;
    if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
        bare = bare.substr(1, bare.size() - 2);
    while (!ifNoneMatch.empty()) {
        std::size_t comma = ifNoneMatch.find(',');
        std::string_view candidate = trim(ifNoneMatch.substr(0, comma));
        ifNoneMatch =
            comma == std::string_view::npos ? std::string_view{} : ifNoneMatch.substr(comma + 1);
        if (candidate == "*")
            return true;
        if (candidate.substr(0, 2) == "W/")
            candidate.remove_prefix(2);
        // Some clients strip the quotes when they store a tag; they still mean the same one.
        if (candidate.size() >= 2 && candidate.front() == '"' && candidate.back() == '"')
            candidate = candidate.substr(1, candidate.size() - 2);
        if (!candidate.empty() && candidate == bare)
            return true;
    }
    return false;
}

// The blank line at the end is what makes a client dispatch the event. Version 7 gives the lines
// "id: 7", "event: message" and "data: {...}"; a browser sends the id back as Last-Event-ID when
// it reconnects.
std::string refetchEvent(std::uint64_t version, std::int64_t modifiedUnixSeconds) {
    json data = {{"type", "refetchEvaluation"}, {"lastModified", modifiedUnixSeconds}};
    return "id: " + std::to_string(version) + "\nevent: message\ndata: " + dumpJson(data) + "\n\n";
}

std::string heartbeatComment() {
    // A line that starts with a colon is a comment in an event stream, so clients raise no event
    // for it.
    return ": heartbeat\n\n";
}

std::optional<json> flagDefinition(std::string_view body, std::string& error) {
    if (blank(body)) {
        error = "the body is empty; send a flag definition such as {\"value\": true}";
        return std::nullopt;
    }
    if (flagdata::nestedTooDeep(body)) {
        error = "the body is nested deeper than 512 levels";
        return std::nullopt;
    }
    json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded()) {
        error = "the body is not valid JSON";
        return std::nullopt;
    }
    // The body true becomes {"value": true}, and an array or null is wrapped likewise; an object
    // is never wrapped, so it needs its own "value".
    if (!parsed.is_object())
        return json{{"value", std::move(parsed)}};
    if (!parsed.contains("value")) {
        error =
            "an object is a flag definition and needs \"value\"; to give a flag an object value, "
            "send {\"value\": {...}}";
        return std::nullopt;
    }
    // Only the outer type is checked here; what the targets or rules contain is not looked at.
    if (parsed.contains("targets") && !parsed["targets"].is_object()) {
        error = "\"targets\" must be an object of user keys to values";
        return std::nullopt;
    }
    if (parsed.contains("rules") && !parsed["rules"].is_array()) {
        error = "\"rules\" must be an array";
        return std::nullopt;
    }
    return parsed;
}

// "mode" decides when present, and a lone "status" implies a status outage: {"status":503} and
// {"mode":"status","status":503} give the same result.
std::optional<Outage> readOutage(std::string_view body, std::string& error) {
    json parsed = flagdata::parseJson(body);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = "the body must be a JSON object such as {\"status\":503} or {\"mode\":\"none\"}";
        return std::nullopt;
    }
    Outage outage;
    auto mode = parsed.find("mode");
    auto status = parsed.find("status");
    auto retryAfter = parsed.find("retryAfter");
    if (mode != parsed.end()) {
        // A mode that is not a string becomes "", matches no name and gets the same error as an
        // unknown one.
        std::string name = mode->is_string() ? mode->get<std::string>() : "";
        if (name == "none")
            outage.mode = Outage::Mode::None;
        else if (name == "drop")
            outage.mode = Outage::Mode::Drop;
        else if (name == "hang")
            outage.mode = Outage::Mode::Hang;
        else if (name == "status")
            outage.mode = Outage::Mode::Status;
        else {
            error = "\"mode\" must be \"none\", \"drop\", \"hang\" or \"status\"";
            return std::nullopt;
        }
    } else if (status != parsed.end()) {
        outage.mode = Outage::Mode::Status;
    } else {
        error = "give \"status\" or \"mode\"";
        return std::nullopt;
    }
    // Stray members are refused, not ignored: {"mode":"drop","status":503} is an error.
    if (outage.mode != Outage::Mode::Status) {
        if (status != parsed.end() || retryAfter != parsed.end()) {
            error = "\"status\" and \"retryAfter\" go only with a status outage";
            return std::nullopt;
        }
        return outage;
    }
    if (status == parsed.end() || !status->is_number_integer() || status->get<int>() < 400 ||
        status->get<int>() > 599) {
        error = "\"status\" must be a whole number from 400 to 599";
        return std::nullopt;
    }
    outage.status = status->get<int>();
    if (retryAfter != parsed.end()) {
        if (!retryAfter->is_number_integer() || retryAfter->get<long long>() < 0 ||
            retryAfter->get<long long>() > 86400) {
            error = "\"retryAfter\" must be a whole number of seconds from 0 to 86400";
            return std::nullopt;
        }
        outage.retryAfter = retryAfter->get<int>();
    }
    return outage;
}

// Uses the member names readOutage reads, so the result can be sent back as a request body.
json describe(const Outage& outage) {
    switch (outage.mode) {
        case Outage::Mode::None:
            return {{"mode", "none"}};
        case Outage::Mode::Drop:
            return {{"mode", "drop"}};
        case Outage::Mode::Hang:
            return {{"mode", "hang"}};
        case Outage::Mode::Status: {
            json body = {{"mode", "status"}, {"status", outage.status}};
            if (outage.retryAfter)
                body["retryAfter"] = *outage.retryAfter;
            return body;
        }
    }
    return {{"mode", "none"}};
}

// Text that is no address counts as not loopback, so a failed parse refuses the peer rather than
// admitting it.
bool isLoopback(const std::string& address) {
    boost::system::error_code error;
    auto parsed = boost::asio::ip::make_address(address, error);
    if (error)
        return false;
    if (parsed.is_v4())
        return parsed.to_v4().is_loopback();
    auto v6 = parsed.to_v6();
    if (v6.is_loopback())
        return true;
    return v6.is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

ClientKeys::ClientKeys(const std::vector<std::string>& keys) {
    for (const std::string& key : keys)
        digests_.push_back(digest(key));
}

// SHA-256 yields exactly the 32 bytes of Digest whatever the key's length, which lets accepts
// compare whole digests.
ClientKeys::Digest ClientKeys::digest(std::string_view text) {
    Digest out{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

bool ClientKeys::accepts(std::string_view authorization) const {
    if (acceptsAll())
        return true;
    authorization = trim(authorization);
    constexpr std::string_view kScheme = "bearer";
    // Also guards the loop and the index below, which read up to position 6.
    if (authorization.size() <= kScheme.size())
        return false;
    // The scheme is matched without regard to case, the key itself exactly.
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i])
            return false;
    if (authorization[kScheme.size()] != ' ')
        return false;
    std::string_view token = trim(authorization.substr(kScheme.size() + 1));
    if (token.empty())
        return false;
    // Digests of equal length, compared in constant time, and every key compared: neither the
    // length of a key nor which one matched shows in how long the answer takes.
    Digest offered = digest(token);
    bool match = false;
    for (const Digest& known : digests_)
        match |= CRYPTO_memcmp(known.data(), offered.data(), known.size()) == 0;
    return match;
}

// Decodes one time only: "%2541" gives "%41", because the index skips both digits and goes on
// after them. A plus sign stays a plus sign, and %00 puts a zero byte in the result.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// "/a b?k=1" gives "/a%20b". A percent sign is printable and stays as it is, so the original bytes
// cannot always be told from the result.
std::string loggablePath(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    std::string out;
    char hex[4];
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace flagservice
