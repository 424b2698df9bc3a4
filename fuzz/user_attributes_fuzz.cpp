// Fuzzes the user attribute document on both of its ways in: the start-up (constructor and init)
// and the user context switch. The bytes choose the user key, the offline switch and the document.
//
// Besides surviving, the library must make exactly the user calls the document asks for, in
// document order: that is checked against nlohmann/json's reading of the same text whenever the
// host's JSON reader accepted it too. Nothing the SDK hands out may be left unreleased.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/JSONNode.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

#include "FuzzSupport.h"

namespace {

using nlohmann::json;

struct Expected {
    std::vector<std::string> calls;  // the user calls, in order
    bool checkCustomCalls = true;    // false: some custom value nests too deep to predict
    bool anyEmail = false;
    std::string email;
    bool anyCountry = false;
    std::string country;
    bool privateEmail = false;
    bool anyCustom = false;  // an object among the custom values
    json custom;
};

// What the document asks of the user, as the library is meant to read it.
Expected expectedFor(const json& document) {
    Expected out;
    if (!document.is_array()) {
        return out;
    }
    // A text reaches the SDK up to its first NUL.
    const auto text = [](const json& element, const char* key) {
        const json& value = element.at(key);
        return value.is_string() ? std::string(value.get<std::string>().c_str()) : std::string();
    };
    for (const json& element : document) {
        if (!element.is_object()) {
            continue;
        }
        if (element.contains("USER_EMAIL")) {
            out.calls.push_back("LDUserSetEmail");
            out.anyEmail = true;
            out.email = text(element, "USER_EMAIL");
            const auto isPrivate = element.find("isPrivate");
            if (isPrivate != element.end() && isPrivate->is_boolean() && isPrivate->get<bool>()) {
                out.calls.push_back("LDUserSetPrivateAttributes");
                out.privateEmail = true;
            }
        } else if (element.contains("COUNTRY")) {
            out.calls.push_back("LDUserSetCountry");
            out.anyCountry = true;
            out.country = text(element, "COUNTRY");
        } else if (element.contains("custom")) {
            out.calls.push_back("LDUserSetCustomAttributesJSON");
            const json& custom = element.at("custom");
            if (qofuzz::depth(custom) > qofuzz::kShallow) {
                out.checkCustomCalls = false;
            } else if (custom.is_object()) {
                // The SDK keeps the last object it is given and refuses anything else. The value
                // travels as text: a number too large for a double reads as infinity and is
                // written as null.
                out.anyCustom = true;
                out.custom = json::parse(custom.dump());
            }
        }
    }
    return out;
}

std::vector<std::string> userCalls(bool withCustom) {
    std::vector<std::string> out;
    for (const auto& call : ldstandin::journal()) {
        if (call.name == "LDUserSetEmail" || call.name == "LDUserSetCountry" ||
            call.name == "LDUserSetPrivateAttributes" ||
            (withCustom && call.name == "LDUserSetCustomAttributesJSON")) {
            out.push_back(call.name);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        out += name + " ";
    }
    return out;
}

// Checks the user the client now evaluates for against what the document asked.
void checkUser(const char* phase, const std::string& document, const std::string& userKey) {
    QOFUZZ_CHECK_OWNERSHIP();
    QOFUZZ_CHECK(Qo::standin::bugAlerts().empty(), std::string(phase) + ": unexpected bug alert");
    for (const auto& entry : Qo::standin::logEntries()) {
        QOFUZZ_CHECK(entry.type != Qo::AppLogError,
                     std::string(phase) + ": error logged: " + entry.text);
    }
    const auto user = ldstandin::clientUser(ldstandin::lastClient());
    QOFUZZ_CHECK(user.has_value(), std::string(phase) + ": the client has no user");
    if (!userKey.empty()) {
        QOFUZZ_CHECK(user->key == userKey, std::string(phase) + ": user key " + user->key);
    } else {
        QOFUZZ_CHECK(user->anonymous, std::string(phase) + ": empty key gave no anonymous user");
    }

    // The host's verdict decides whether the document is read at all.
    const bool hostReads = Qo::JSONNode(document).isValid();
    const json parsed = json::parse(document, nullptr, false);
    if (!hostReads) {
        QOFUZZ_CHECK(userCalls(true).empty(),
                     std::string(phase) +
                         ": calls for a document the host refused: " + joined(userCalls(true)));
        return;
    }
    if (parsed.is_discarded()) {
        return;  // the host is more lenient than nlohmann/json: nothing to compare with
    }
    const Expected expected = expectedFor(parsed);
    std::vector<std::string> want = expected.calls;
    if (!expected.checkCustomCalls) {
        std::vector<std::string> without;
        for (const auto& name : want) {
            if (name != "LDUserSetCustomAttributesJSON") {
                without.push_back(name);
            }
        }
        want = without;
    }
    const std::vector<std::string> got = userCalls(expected.checkCustomCalls);
    QOFUZZ_CHECK(got == want, std::string(phase) + ": user calls [" + joined(got) +
                                  "], expected [" + joined(want) + "]");
    if (expected.anyEmail) {
        QOFUZZ_CHECK(user->email == expected.email, std::string(phase) + ": e-mail " + user->email);
    } else {
        QOFUZZ_CHECK(user->email.empty(), std::string(phase) + ": e-mail set: " + user->email);
    }
    if (expected.anyCountry) {
        QOFUZZ_CHECK(user->country == expected.country,
                     std::string(phase) + ": country " + user->country);
    } else {
        QOFUZZ_CHECK(user->country.empty(), std::string(phase) + ": country set: " + user->country);
    }
    const bool emailPrivate = !user->privateAttributes.empty();
    QOFUZZ_CHECK(emailPrivate == expected.privateEmail,
                 std::string(phase) + ": private attributes do not follow isPrivate");
    if (expected.anyCustom && expected.checkCustomCalls) {
        QOFUZZ_CHECK(user->custom == expected.custom,
                     std::string(phase) + ": custom " + user->custom.dump());
    } else if (!expected.anyCustom && expected.checkCustomCalls) {
        QOFUZZ_CHECK(user->custom.is_null(), std::string(phase) + ": custom set");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Qo::standin::setOption(u"applicationType", u"dev");
    Qo::standin::unsetEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS");
    // Nothing here may wait on a real clock, whatever the SDK logs.
    Qo::MonotonicSleep::setHook([](std::int64_t) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qofuzz::Reader in(data, size);
    const std::uint8_t choices = in.byte();
    const std::string userKey = (choices & 1) ? std::string() : std::string("fuzz-user");
    const std::string switchKey = (choices & 2) ? std::string() : std::string("fuzz-user-2");
    const bool offline = (choices & 4) != 0;
    const std::string document = in.rest();

    ldstandin::clearJournal();
    Qo::standin::clearLog();
    Qo::standin::clearBugAlerts();
    Qo::standin::clearTrackedEvents();
    // The network stand-in records every proxy query of every start: back to its defaults (direct,
    // peer verification on), which are what this target runs with, so a long run stays flat.
    Qo::standin::resetNetwork();
    {
        Qo::LDCSDKWrapper wrapper(userKey, document, offline);
        QOFUZZ_CHECK(wrapper.isLDClientReady(), "the start-up made no client");
        checkUser("start-up", document, userKey);

        ldstandin::clearJournal();
        Qo::standin::clearLog();
        QOFUZZ_CHECK(wrapper.resetNewUserContext(switchKey, document), "the switch failed");
        checkUser("switch", document, switchKey);

        wrapper.close();
    }
    QOFUZZ_CHECK_OWNERSHIP();
    return 0;
}
