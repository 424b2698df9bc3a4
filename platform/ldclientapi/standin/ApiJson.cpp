// The SDK's C interface for JSON values and texts, and their release.

#include "Call.h"
#include "Json.h"

using namespace ldstandin;
using namespace ldstandin::detail;

extern "C" {

LDJSON* LDNewArray(void) {
    return call("LDNewArray", {}, asHandle, [&](Inside& in) QO_REQUIRES(State::mutex) {
        return in.state.newJson(json::array());
    });
}

LDJSON* LDNewText(const char* text) {
    return call("LDNewText", {text}, asHandle,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDJSON* {
                    // Null text gives a null handle, not a handle to a JSON null. Other text is
                    // copied into the value, so the caller's buffer need not outlive the call.
                    return text ? in.state.newJson(json(std::string(text))) : nullptr;
                });
}

LDBoolean LDArrayPush(LDJSON* array, LDJSON* item) {
    return call(
        "LDArrayPush", {array, item}, asBool,
        [&](Inside& in) QO_REQUIRES(State::mutex) -> LDBoolean {
            // Both handles are looked up before either result is tested, so a call with two bad
            // handles reports a fault for each.
            LDJSON* target = in.use(array);
            LDJSON* pushed = in.use(item);
            if (!target || !pushed)
                return 0;
            // This must come before the move below, which would otherwise move an array's value
            // into that same array. Nothing has changed yet when it returns 0.
            if (target == pushed) {
                in.fault(in.state.describe(array) + " pushed into itself");
                return 0;
            }
            // An item already as deep as the SDK takes would make the array deeper still.
            if (!target->value.is_array() || nestedDeeperThan(pushed->value, kMaxHeldDepth - 1))
                return 0;
            // The item becomes the array's, and with it the SDK's.
            target->value.push_back(std::move(pushed->value));
            // The item is retired only after the push has succeeded, so each refusal above leaves
            // it with the caller, who must still free it. Once it is marked GivenToSdk, LDFree on
            // the same pointer reports a fault instead of releasing it.
            in.state.retire(pushed, Entry::Status::GivenToSdk);
            return 1;
        });
}

LDJSON* LDJSONDeserialize(const char* text) {
    return call("LDJSONDeserialize", {text}, asHandle,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDJSON* {
                    if (!text || in.state.scriptedNull(NullResult::JSONDeserialize))
                        return nullptr;
                    json parsed = parseJson(text);
                    // A discarded value is how the JSON library marks text that did not parse. It
                    // is turned into null here, before anything is registered, so there is no
                    // handle to free.
                    return parsed.is_discarded() ? nullptr : in.state.newJson(std::move(parsed));
                });
}

char* LDJSONSerialize(const LDJSON* value) {
    return call("LDJSONSerialize", {value}, asText,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> char* {
                    const LDJSON* live = in.use(value);
                    if (!live || in.state.scriptedNull(NullResult::JSONSerialize))
                        return nullptr;
                    return in.state.newText(dump(live->value));
                });
}

// A retired entry stays in the registry with its status, which is how a second free is recognised.
// Null is accepted and does nothing, though the call is still journaled.
void LDFree(void* pointer) {
    call("LDFree", {pointer}, [&](Inside& in) QO_REQUIRES(State::mutex) {
        if (!pointer)
            return;
        State& s = in.state;
        const Entry* found = s.entryOf(pointer, in.name);
        if (!found)
            return;
        const Entry& entry = *found;
        // The kind is tested before the status, so a client, user or configuration passed here is
        // reported as the wrong kind whatever state it is in, and is not retired.
        if (entry.kind != Kind::Text && entry.kind != Kind::Json) {
            in.fault(s.describe(pointer) + " is not a text or JSON value");
            return;
        }
        if (entry.status == Entry::Status::Freed) {
            in.fault(s.describe(pointer) + " freed twice");
            return;
        }
        if (entry.status == Entry::Status::GivenToSdk) {
            in.fault(s.describe(pointer) + " was given to the SDK");
            return;
        }
        s.retire(pointer, Entry::Status::Freed);
    });
}

}  // extern "C"
