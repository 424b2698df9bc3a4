// Views of the SDK's objects, for assertions: plain values that print readably.

#include <ostream>

#include "FlagSource.h"
#include "Handles.h"
#include "Journal.h"
#include "Json.h"
#include "State.h"

namespace ldstandin {

using namespace detail;

namespace {

// Each item goes through printText, so quotes and line breaks inside it are escaped and the list
// stays on one line.
template <typename T>
void printList(std::ostream& out, const std::vector<T>& items) {
    out << "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out << (i ? ", " : "") << printText(items[i].c_str());
    out << "]";
}

// What `look` finds in any handle of its kind ever made, live or closed: views are for
// assertions, also after close. Nothing for any other pointer.
template <typename Handle, typename Look>
auto viewOf(const Handle* handle, Look look) {
    // `look` runs with the lock held, so it should return a copy and no reference into the object.
    // Its return type must be an optional, as std::nullopt stands for every refused pointer.
    return withState([&](State& s) QO_REQUIRES(State::mutex) -> decltype(look(*handle)) {
        auto found = s.registry.find(handle);
        // The kind expected follows from the handle's static type through kindOf. The status is
        // left out on purpose, which lets closed handles through; `*handle` is read only after
        // this test.
        if (!handle || found == s.registry.end() || found->second.kind != kindOf(handle))
            return std::nullopt;
        return look(*handle);
    });
}

}  // namespace

// A default view starts "{verifyPeer true, offline false, streaming true, pollingIntervalMillis 0,
// proxy "" and ends "privateAttributes []}".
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
    return viewOf(config,
                  [](const LDConfig& c)
                      QO_REQUIRES(State::mutex) -> std::optional<ConfigView> { return c.view; });
}

// `custom` is printed as JSON, so a user without custom attributes shows "custom null".
std::ostream& operator<<(std::ostream& out, const UserView& view) {
    out << "{key " << printText(view.key.c_str()) << ", anonymous " << printBool(view.anonymous)
        << ", email " << printText(view.email.c_str()) << ", country "
        << printText(view.country.c_str()) << ", privateAttributes ";
    printList(out, view.privateAttributes);
    return out << ", custom " << dump(view.custom) << "}";
}

std::optional<UserView> userView(const LDUser* user) {
    return viewOf(user, [](const LDUser& u) QO_REQUIRES(State::mutex) -> std::optional<UserView> {
        return u.view;
    });
}

std::optional<UserView> clientUser(const LDClient* client) {
    return viewOf(client,
                  [](const LDClient& c) QO_REQUIRES(State::mutex) -> std::optional<UserView> {
                      // A client without a user gives nothing, the same answer as an unknown
                      // client.
                      if (!c.user)
                          return std::nullopt;
                      return c.user->view;
                  });
}

// Unlike the views, this asks for a live client. The source is found under the lock but used after
// it, which rests on a client closed meanwhile keeping its source while it is in quarantine.
bool waitForCurrentUserValues(LDClient* client, std::chrono::milliseconds timeout) {
    FlagSource* source = withState([&](State& s) QO_REQUIRES(State::mutex) -> FlagSource* {
        auto found = s.registry.find(client);
        if (!client || found == s.registry.end() || found->second.kind != kindOf(client) ||
            found->second.status != Entry::Status::Live)
            return nullptr;
        return client->source.get();
    });
    // Waits without the state lock: the SDK thread needs it to take the new values up.
    return source && source->awaitCurrentUser(timeout);
}

// The client returned may be closed already; the views above still accept it while it is tracked.
LDClient* lastClient() {
    return withState([](State& s) QO_REQUIRES(State::mutex) { return s.lastClient; });
}

LDConfig* lastConfig() {
    return withState([](State& s) QO_REQUIRES(State::mutex) { return s.lastConfig; });
}

}  // namespace ldstandin
