// The scripted answers: what tests make the SDK say, and the flag source that answers from them.

#include "FlagSource.h"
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
    // The state lock is held by every caller.
    std::optional<json> value(const std::string& key) override {
        const auto& flags = state().flags;
        auto found = flags.find(key);
        if (found == flags.end())
            return std::nullopt;
        return found->second;
    }
    bool initialized() override { return state().script.initialized; }
    bool awaitInitialized(unsigned) override { return initialized(); }
    void identify(const UserView&) override {}
    void setOffline(bool) override {}
    bool close() override { return true; }
};

}  // namespace

std::unique_ptr<FlagSource> makeScriptedSource() {
    return std::make_unique<ScriptedSource>();
}

}  // namespace detail

using namespace detail;

void setScript(const Script& script) {
    withState([&](State& s) { s.script = script; });
}

Script script() {
    return withState([](State& s) { return s.script; });
}

void setFlag(const std::string& key, const nlohmann::json& value) {
    withState([&](State& s) { s.flags[key] = value; });
}

void clearFlags() {
    withState([](State& s) { s.flags.clear(); });
}

void reset() {
    clearJournal();
    withState([](State& s) {
        s.script = Script{};
        s.flags.clear();
        s.faults.clear();
    });
}

}  // namespace ldstandin
