#pragma once

// The setters of configurations and users, which share their shapes.

#include <string>
#include <utility>
#include <vector>

#include "Call.h"
#include "Json.h"

namespace ldstandin::detail {

// A setter on a configuration or a user: `apply` runs on the live object; a bad handle gives 0
// (with a fault).
template <typename Handle, typename Apply>
LDBoolean setter(const char* name, Handle* handle, Arg value, Apply&& apply) {
    return call(name, {handle, value}, asBool,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDBoolean {
                    Handle* live = in.use(handle);
                    return live ? apply(*live) : 0;
                });
}

// A setter that stores `value` in a field of the view, and always takes it.
template <typename Handle, typename View, typename Field, typename Value>
LDBoolean store(const char* name, Handle* handle, Arg printed, Field View::*field, Value value) {
    return setter(name, handle, printed, [&](Handle& live) QO_REQUIRES(State::mutex) {
        live.view.*field = std::move(value);
        return 1;
    });
}

// The same for a text, which is refused when there is none.
template <typename Handle, typename View>
LDBoolean storeText(const char* name, Handle* handle, const char* text, std::string View::*field) {
    return setter(name, handle, text, [&](Handle& live) QO_REQUIRES(State::mutex) {
        if (!text)
            return 0;
        live.view.*field = text;
        return 1;
    });
}

// A setter given a JSON value, which is the SDK's afterwards whether it was accepted or not.
// `accept` runs on the live object with the value and says whether it took it.
template <typename Handle, typename Accept>
LDBoolean jsonSetter(const char* name, Handle* handle, LDJSON* value, Accept&& accept) {
    return call(name, {handle, value}, asBool,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDBoolean {
                    Handle* live = in.use(handle);
                    std::optional<json> taken = in.takeOver(value);
                    return live && taken ? accept(*live, std::move(*taken)) : 0;
                });
}

// The private attributes of a configuration or a user: an array of names.
template <typename Handle>
LDBoolean setPrivateAttributes(const char* name, Handle* handle, LDJSON* attributes) {
    return jsonSetter(
        name, handle, attributes,
        [](Handle& live, json taken) QO_REQUIRES(State::mutex) -> LDBoolean {
            if (!taken.is_array())
                return 0;
            std::vector<std::string> names;
            for (const json& item : taken)
                names.push_back(item.is_string() ? item.get<std::string>() : dump(item));
            live.view.privateAttributes = std::move(names);
            return 1;
        });
}

}  // namespace ldstandin::detail
