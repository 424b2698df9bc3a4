// The SDK's C interface for reading flags.

#include <climits>
#include <cstdint>

#include "Call.h"

using namespace ldstandin;
using namespace ldstandin::detail;

namespace {

// A read of a value type: `read` takes the flag's value, or gives the fallback when it is of
// another type.
template <typename T, typename Show, typename Read>
T variation(const char* name, LDClient* client, const char* key, T fallback, Arg printedFallback,
            Show show, Read read) {
    // The fallback covers three cases here: a handle that is not live, a flag without a value,
    // and, as the last argument to call, anything thrown on the way. A value of the wrong type is
    // left to `read`, which gets the fallback for that.
    return call(
        name, {client, key, printedFallback}, show,
        [&](Inside& in) QO_REQUIRES(State::mutex) -> T {
            LDClient* live = in.use(client);
            if (!live)
                return fallback;
            // A null key gives no value here, so the read ends in the fallback without asking the
            // client's source.
            std::optional<json> value = valueOf(*live, key);
            return value ? read(*value, fallback) : fallback;
        },
        fallback);
}

}  // namespace

extern "C" {

LDBoolean LDBoolVariation(LDClient* client, const char* key, LDBoolean fallback) {
    // No conversion between types takes place: a flag holding the number 1 gives the fallback, not
    // true.
    return variation<LDBoolean>(
        "LDBoolVariation", client, key, fallback, Bool{fallback}, asBool,
        [](const json& v, LDBoolean f) -> LDBoolean { return v.is_boolean() ? v.get<bool>() : f; });
}

int LDIntVariation(LDClient* client, const char* key, int fallback) {
    return variation<int>("LDIntVariation", client, key, fallback, Int{fallback}, asInt,
                          [](const json& v, int f) -> int {
                              // Unsigned values must be tested first, because the JSON library
                              // counts them as integers too. Read as a signed 64-bit number,
                              // 18446744073709551615 would become -1 and pass the range test
                              // below; here it exceeds INT_MAX and gives the fallback.
                              if (v.is_number_unsigned())
                                  return v.get<std::uint64_t>() <= INT_MAX ? v.get<int>() : f;
                              if (v.is_number_integer()) {
                                  auto n = v.get<std::int64_t>();
                                  // The range is tested at 64 bits, before narrowing: -3000000000
                                  // gives the fallback instead of a wrapped int.
                                  return n >= INT_MIN && n <= INT_MAX ? static_cast<int>(n) : f;
                              }
                              // Numbers with a fraction part land here as well, so a flag written
                              // as 3.0 gives the fallback.
                              return f;
                          });
}

double LDDoubleVariation(LDClient* client, const char* key, double fallback) {
    // Integers count as numbers here, so a flag holding 3 reads as 3.0, whereas LDIntVariation
    // does not accept 3.0 as 3.
    return variation<double>(
        "LDDoubleVariation", client, key, fallback, fallback, asDouble,
        [](const json& v, double f) -> double { return v.is_number() ? v.get<double>() : f; });
}

char* LDStringVariationAlloc(LDClient* client, const char* key, const char* fallback) {
    return call("LDStringVariationAlloc", {client, key, fallback}, asText,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> char* {
                    LDClient* live = in.use(client);
                    // A bad client or a scripted null gives null even when the caller supplied a
                    // fallback, unlike the value reads above.
                    if (!live || in.state.scriptedNull(NullResult::StringVariation))
                        return nullptr;
                    std::optional<json> value = valueOf(*live, key);
                    if (value && value->is_string())
                        return in.state.newText(value->get<std::string>());
                    // The fallback is copied into a new text rather than returned itself, so the
                    // caller can free whatever non-null result it gets in the same way.
                    return fallback ? in.state.newText(fallback) : nullptr;
                });
}

LDJSON* LDJSONVariation(LDClient* client, const char* key, const LDJSON* fallback) {
    return call("LDJSONVariation", {client, key, fallback}, asHandle,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDJSON* {
                    LDClient* live = in.use(client);
                    // The fallback is looked up even if the flag turns out to have a value, so a
                    // misused fallback handle is reported on every call. A null one is no fault.
                    const LDJSON* liveFallback = in.use(fallback);
                    if (!live || in.state.scriptedNull(NullResult::JSONVariation))
                        return nullptr;
                    std::optional<json> value = valueOf(*live, key);
                    // A value of any JSON type is returned, including a JSON null, which is still
                    // a value and does not bring in the fallback. The fallback is copied, so its
                    // own handle stays with the caller.
                    if (value)
                        return in.state.newJson(std::move(*value));
                    return liveFallback ? in.state.newJson(liveFallback->value) : nullptr;
                });
}

}  // extern "C"
