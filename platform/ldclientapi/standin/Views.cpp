// Views of the SDK's objects, for assertions: plain values that print readably.

#include <ostream>

#include "Handles.h"
#include "Journal.h"
#include "State.h"

namespace ldstandin {

using namespace detail;

namespace {

template <typename T>
void printList(std::ostream& out, const std::vector<T>& items) {
    out << "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out << (i ? ", " : "") << printText(items[i].c_str());
    out << "]";
}

// Any handle of that kind ever made, live or closed: views are for assertions, also after close.
const void* known(const void* pointer, Kind kind) {
    State& s = state();
    auto found = s.registry.find(pointer);
    if (!pointer || found == s.registry.end() || found->second.kind != kind)
        return nullptr;
    return pointer;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ConfigView& view) {
    out << "{verifyPeer " << printBool(view.verifyPeer) << ", offline " << printBool(view.offline)
        << ", streaming " << printBool(view.streaming) << ", pollingIntervalMillis "
        << view.pollingIntervalMillis << ", proxy " << printText(view.proxy.c_str())
        << ", certificateAuthority " << printText(view.certificateAuthority.c_str())
        << ", privateAttributes ";
    printList(out, view.privateAttributes);
    return out << "}";
}

std::optional<ConfigView> configView(const LDConfig* config) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!known(config, Kind::Config))
        return std::nullopt;
    return config->view;
}

std::ostream& operator<<(std::ostream& out, const UserView& view) {
    out << "{key " << printText(view.key.c_str()) << ", anonymous " << printBool(view.anonymous)
        << ", email " << printText(view.email.c_str()) << ", country "
        << printText(view.country.c_str()) << ", privateAttributes ";
    printList(out, view.privateAttributes);
    return out << ", custom " << view.custom.dump(-1, ' ', false, json::error_handler_t::replace)
               << "}";
}

std::optional<UserView> userView(const LDUser* user) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!known(user, Kind::User))
        return std::nullopt;
    return user->view;
}

std::optional<UserView> clientUser(const LDClient* client) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!known(client, Kind::Client) || !client->user)
        return std::nullopt;
    return client->user->view;
}

LDClient* lastClient() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastClient;
}

LDConfig* lastConfig() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastConfig;
}

}  // namespace ldstandin
