// The scripted answers: what tests make the SDK say, and the flag source that answers from them.

#include "FlagSource.h"
#include "Json.h"
#include "State.h"

namespace ldstandin {
namespace detail {

bool State::scriptedNull(NullResult which) const {
    for (NullResult r : script.nullResults)
        if (r == which)
            return true;
    return false;
}

namespace {

class ScriptedSource : public FlagSource {
public:
    void start(unsigned) override {}
    std::optional<json> value(const std::string& key) QO_REQUIRES(State::mutex) override {
        const auto& flags = state().flags;
        auto found = flags.find(key);
        if (found == flags.end())
            return std::nullopt;
        return found->second;
    }
    bool initialized() QO_REQUIRES(State::mutex) override { return state().script.initialized; }
    // Called without the state lock: a scripted client has nothing to wait for.
    bool awaitInitialized(unsigned) override {
        return withState([this](State&) QO_REQUIRES(State::mutex) { return initialized(); });
    }
    // Scripted answers are the same for every user.
    bool awaitCurrentUser(std::chrono::milliseconds timeout) override {
        return awaitInitialized(static_cast<unsigned>(timeout.count()));
    }
    void identify(const UserView&) QO_REQUIRES(State::mutex) override {}
    void setOffline(bool) QO_REQUIRES(State::mutex) override {}
    bool close() override { return true; }
};

}  // namespace

std::unique_ptr<FlagSource> makeScriptedSource() {
    return std::make_unique<ScriptedSource>();
}

}  // namespace detail

using namespace detail;

void setScript(const Script& script) {
    withState([&](State& s) QO_REQUIRES(State::mutex) { s.script = script; });
}

Script script() {
    return withState([](State& s) QO_REQUIRES(State::mutex) { return s.script; });
}

bool setFlag(const std::string& key, const nlohmann::json& value) {
    // Measured before anything copies it: the copy itself would recurse once per level.
    if (nestedDeeperThan(value, kMaxHeldDepth))
        return false;
    withState([&](State& s) QO_REQUIRES(State::mutex) { s.flags[key] = value; });
    return true;
}

void clearFlags() {
    withState([](State& s) QO_REQUIRES(State::mutex) { s.flags.clear(); });
}

void reset() {
    clearJournal();
    withState([](State& s) QO_REQUIRES(State::mutex) {
        s.script = Script{};
        s.flags.clear();
        s.faults.clear();
    });
}

}  // namespace ldstandin
