/*
 * Turns the bodies sent to the admin API into flag definitions and outages, and an outage back
 * into JSON. Both readers check in steps, and the first step that fails writes `error` and returns
 * nothing, so `error` means something only when the result is empty. No state is kept between
 * calls.
 */
#include "Admin.h"

#include <utility>

namespace flagservice {

std::optional<json> flagDefinition(std::string_view body, std::string& error) {
    if (flagdata::blank(body)) {
        error = "the body is empty; send a flag definition such as {\"value\": true}";
        return std::nullopt;
    }
    // Measured on the raw text, so a body that is too deep is refused before any tree is built
    // from it.
    if (flagdata::nestedTooDeep(body)) {
        error = "the body is nested deeper than " + std::to_string(flagdata::kMaxDepth) + " levels";
        return std::nullopt;
    }
    // With exceptions turned off by the last argument, a syntax error comes back as a discarded
    // value.
    json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded()) {
        error = "the body is not valid JSON";
        return std::nullopt;
    }
    // A body of `true` becomes {"value": true} and `[1,2]` becomes {"value": [1,2]}; only objects
    // go on to the checks below.
    if (!parsed.is_object())
        return json{{"value", std::move(parsed)}};
    // Whatever the data file takes: a value, a default variant or a rollout, or none at all for a
    // disabled flag. The evaluator's own check decides the rest.
    bool disabled = parsed.contains("disabled") && parsed["disabled"] == true;
    // Only a literal true exempts: {"disabled": 1} still needs one of the three members.
    if (!disabled && !parsed.contains("value") && !parsed.contains("defaultVariant") &&
        !parsed.contains("rollout")) {
        error =
            "an object is a flag definition and needs \"value\" (or \"variants\" with "
            "\"defaultVariant\" or \"rollout\"); to give a flag an object value, send "
            "{\"value\": {...}}";
        return std::nullopt;
    }
    // Only the container's type is checked here, and only when the member is present.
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
    // "mode" decides when both are given, and {"status":503} alone implies a status outage.
    // {"mode":"status"} without a status passes here and is refused further down.
    if (mode != parsed.end()) {
        // A mode that is not a string becomes "" and so meets the refusal below instead of an
        // exception from get.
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
        // Compared as long long, before the narrowing to int: 86400 passes, 86401 does not.
        if (!retryAfter->is_number_integer() || retryAfter->get<long long>() < 0 ||
            retryAfter->get<long long>() > 86400) {
            error = "\"retryAfter\" must be a whole number of seconds from 0 to 86400";
            return std::nullopt;
        }
        outage.retryAfter = retryAfter->get<int>();
    }
    return outage;
}

// The inverse of readOutage: reading this output again gives the same outage, for any outage that
// readOutage returned.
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
    // Reached only if mode holds none of the enumerators.
    return {{"mode", "none"}};
}

}  // namespace flagservice
