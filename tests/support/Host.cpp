#include "support/Host.h"

#include <ostream>

#include <QoTessalyDecrypt10/TessalyDecrypt.h>
#include <nlohmann/json.hpp>

#include "LDCSDKWrapperSettings.h"

namespace qotest {

namespace {

const std::u16string kApplicationType = u"applicationType";
const std::u16string kPollVariable = u"QUILLET_POLL_FOR_FLAGS";

// The secrets are ASCII, so a unit-by-unit widening finds them in wide text.
std::u16string widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

bool holds(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

bool holds(const std::u16string& haystack, const std::string& needle) {
    return haystack.find(widen(needle)) != std::u16string::npos;
}

}  // namespace

void resetHost() {
    ldstandin::reset();
    Qo::standin::reset();
    Qo::standin::resetNetwork();
    Qo::standin::clearEnvironmentOverrides();
    Qo::standin::unsetEnvironmentVariable(kPollVariable);
    Qo::standin::setDecryptionFails(false);
    Qo::standin::eraseOption(kApplicationType);
}

void setApplicationType(const std::u16string& value) {
    Qo::standin::setOption(kApplicationType, value);
}

void eraseApplicationType() {
    Qo::standin::eraseOption(kApplicationType);
}

ProfileKeys productionKeys() {
    return {Qo::settings::kProductionClientKeyEnciphered,
            Qo::settings::kProductionAnonymousUserKey};
}

ProfileKeys stagingKeys() {
    return {Qo::settings::kStagingClientKeyEnciphered, Qo::settings::kStagingAnonymousUserKey};
}

ProfileKeys developmentKeys() {
    return {Qo::settings::kDevelopmentClientKeyEnciphered,
            Qo::settings::kDevelopmentAnonymousUserKey};
}

std::string streamingEndpointURL() {
    return Qo::settings::kStreamingEndpointURL;
}

std::vector<std::string> plainClientKeys() {
    std::vector<std::string> keys;
    for (const ProfileKeys& profile : {productionKeys(), stagingKeys(), developmentKeys()}) {
        // A fresh string for each profile, so a key that fails to decrypt cannot repeat the one
        // before it. It still gets its entry, which keeps the order production, staging,
        // development.
        std::string plain;
        Qo::TessalyDecrypt::decrypt(profile.encipheredClientKey, plain);
        keys.push_back(plain);
    }
    return keys;
}

std::unique_ptr<Qo::LDCSDKWrapper> idleWrapper() {
    eraseApplicationType();
    auto wrapper = std::make_unique<Qo::LDCSDKWrapper>("", "[]", false);
    // Cleared after construction, because the failed start may itself have logged or raised
    // something that a test would take for its own.
    ldstandin::clearJournal();
    Qo::standin::clearLog();
    Qo::standin::clearBugAlerts();
    Qo::standin::clearTrackedEvents();
    return wrapper;
}

std::unique_ptr<Qo::LDCSDKWrapper> startedWrapper(const std::u16string& applicationType,
                                                  bool offline) {
    // Has to come before the constructor, which makes the start. The value stays set after the
    // return, so wrappers built later in the test see it too.
    setApplicationType(applicationType);
    auto wrapper = std::make_unique<Qo::LDCSDKWrapper>("", "[]", offline);
    // An EXPECT does not stop the function, so the caller gets a wrapper object even when no
    // client came up.
    EXPECT_TRUE(wrapper->isLDClientReady()) << "the wrapper did not start a client";
    return wrapper;
}

const char* nameOf(NoClientState state) {
    switch (state) {
        case NoClientState::NeverStarted:
            return "NeverStarted";
        case NoClientState::ClientInitFailed:
            return "ClientInitFailed";
        case NoClientState::Closed:
            return "Closed";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new state is not handled above.
    return "?";
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NoClientState.
void PrintTo(NoClientState state, std::ostream* out) {
    *out << nameOf(state);
}

std::unique_ptr<Qo::LDCSDKWrapper> wrapperWithoutClient(NoClientState state,
                                                        const std::string& userKey) {
    // Returns early, so userKey is not used for this state. Its captures are also cleared, whereas
    // the other two states keep what their start recorded.
    if (state == NoClientState::NeverStarted) {
        return idleWrapper();
    }
    if (state == NoClientState::ClientInitFailed) {
        // Set before the wrapper is built, since the constructor makes the client-init call. It is
        // not put back here, so a later start in the same test may meet it again.
        ldstandin::Script script;
        script.clientInitReturnsNull = true;
        ldstandin::setScript(script);
    }
    setApplicationType(u"staging");
    auto wrapper = std::make_unique<Qo::LDCSDKWrapper>(userKey, "[]", false);
    // Checks that there was a client to close; otherwise this state would be no different from a
    // failed start.
    if (state == NoClientState::Closed) {
        EXPECT_TRUE(wrapper->isLDClientReady()) << "the wrapper did not start a client";
        wrapper->close();
    }
    return wrapper;
}

std::string quoted(const std::string& text) {
    // Dumping a JSON string adds the outer quotes and escapes what is inside: a"b becomes "a\"b".
    return nlohmann::json(text).dump();
}

ldstandin::Call call(std::string name, std::vector<std::string> args) {
    ldstandin::Call result;
    result.name = std::move(name);
    result.args = std::move(args);
    return result;
}

std::vector<ldstandin::Call> callsNamed(const std::string& name) {
    std::vector<ldstandin::Call> found;
    for (const ldstandin::Call& entry : ldstandin::journal()) {
        if (entry.name == name) {
            found.push_back(entry);
        }
    }
    return found;
}

std::string resultOf(const std::string& name) {
    const std::vector<ldstandin::Call> found = callsNamed(name);
    if (found.empty()) {
        // ADD_FAILURE marks the test as failed but carries on, so a placeholder is returned
        // instead of calling front() on an empty vector.
        ADD_FAILURE() << "no " << name << " in the journal";
        return "<none>";
    }
    return found.front().result;
}

// Counts calls of all names: in a journal of A, B, B the index of B is 1. Comparing two indexes
// shows which call came first.
int indexOf(const std::string& name) {
    const std::vector<ldstandin::Call> calls = ldstandin::journal();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<std::string> placesHolding(const std::string& secret) {
    std::vector<std::string> places;
    // An empty text is found in every string, so without this each capture would be reported. A
    // key that did not decrypt therefore gives no hits.
    if (secret.empty()) {
        return places;
    }
    for (const Qo::standin::LogEntry& entry : Qo::standin::logEntries()) {
        if (holds(entry.text, secret) || holds(entry.function, secret)) {
            places.push_back("log entry: " + entry.text);
        }
    }
    for (const Qo::standin::BugAlert& alert : Qo::standin::bugAlerts()) {
        if (holds(alert.expression, secret) || holds(alert.function, secret) ||
            holds(alert.file, secret)) {
            places.push_back("bug alert: " + alert.expression);
        }
    }
    for (const Qo::standin::TrackedEvent& event : Qo::standin::trackedEvents()) {
        const Qo::Analytics::Report& report = event.report;
        // Adds an entry for each field that matches, so one event can appear several times in the
        // result.
        for (const std::u16string* field : {&report.eventName, &report.category, &report.component,
                                            &report.detail, &report.source}) {
            if (holds(*field, secret)) {
                places.push_back("usage report");
            }
        }
    }
    for (const ldstandin::Call& entry : ldstandin::journal()) {
        // Searches the printed form of the call, so whatever toString shows of it is covered by
        // one search.
        if (holds(ldstandin::toString(entry), secret)) {
            places.push_back("journal: " + entry.name);
        }
    }
    return places;
}

void HostTest::SetUp() {
    resetHost();
}

// A fixture that overrides this must call it, or its tests lose the leak check.
void HostTest::TearDown() {
    // Must come first: with decryption still failing from the test, the keys would come back empty
    // and the loop would have nothing to look for.
    Qo::standin::setDecryptionFails(false);
    for (const std::string& key : plainClientKeys()) {
        EXPECT_EQ(placesHolding(key), std::vector<std::string>{}) << "a plain client key leaked";
    }
}

}  // namespace qotest
