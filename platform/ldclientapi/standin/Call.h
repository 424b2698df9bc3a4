#pragma once

// The one way into the SDK from C, shared by every entry point. Nothing is thrown out to the C
// caller, every call is journaled with its arguments when made and its result when it returns,
// the body runs under the state lock, and handles are checked against the registry, misuse being
// reported as a fault under the call's name. An entry point then states only what is its own.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Handles.h"
#include "Journal.h"
#include "State.h"
#include "qo/ThreadSafety.h"

namespace ldstandin::detail {

// A boolean or a number to journal. LDBoolean is an int: the type alone cannot say which it is.
struct Bool {
    long long value;
};
struct Int {
    long long value;
};
// The client key: kept by the SDK, printed nowhere.
struct Secret {
    const char* key;
};

// One argument or result of a call as the journal prints it. It is printed only once the journal
// is known to be on: a printed form costs allocations that the call has no other need of.
class Arg {
public:
    Arg(const void* handle) : form_(Form::Handle), pointer_(handle) {}
    Arg(const char* text) : form_(Form::Text), pointer_(text) {}
    Arg(Bool value) : form_(Form::Bool), number_(value.value) {}
    Arg(Int value) : form_(Form::Int), number_(value.value) {}
    Arg(double value) : form_(Form::Double), real_(value) {}
    Arg(Secret secret) : form_(Form::Secret), pointer_(secret.key) {}
    template <typename R, typename... Params>
    Arg(R (*fn)(Params...)) : form_(Form::Fn), pointer_(reinterpret_cast<const void*>(fn)) {}
    // A plain number would print as whatever it converts to: say Bool or Int.
    template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
    Arg(T) = delete;

    // Handles print by kind and serial.
    std::string print(const State& s) const QO_REQUIRES(State::mutex);

private:
    enum class Form { Handle, Text, Bool, Int, Double, Fn, Secret };
    Form form_;
    const void* pointer_ = nullptr;
    long long number_ = 0;
    double real_ = 0;
};

// How a call's result is journaled.
inline Arg asBool(LDBoolean result) {
    return Bool{result};
}
inline Arg asInt(int result) {
    return Int{result};
}
inline Arg asDouble(double result) {
    return result;
}
inline Arg asText(const char* result) {
    return result;
}
inline Arg asHandle(const void* result) {
    return result;
}
// For a call without a result.
struct NoResult {};

// Lets go of a held mutex for its scope, and takes it back however the scope ends.
class QO_SCOPED_CAPABILITY Unlocked {
public:
    explicit Unlocked(qo::Mutex& mutex) QO_RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
    ~Unlocked() QO_RELEASE() { mutex_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    qo::Mutex& mutex_;
};

// What the body of a call works with: the state, under its lock. A body reads and changes
// guarded state, so it says QO_REQUIRES(State::mutex).
struct Inside {
    State& state;
    const char* const name;

    // The live object behind a handle of its kind; null (and a fault, unless the handle is null)
    // otherwise.
    template <typename Handle>
    Handle* use(Handle* handle) QO_REQUIRES(State::mutex) {
        return static_cast<Handle*>(state.use(handle, kindOf(handle), name));
    }

    void fault(const std::string& message) QO_REQUIRES(State::mutex) { state.fault(name, message); }

    // Registers a new object and hands it out. Owned by `made` until the registry has it: a
    // failed entry must not leak the object.
    template <typename Handle>
    Handle* handOut(std::unique_ptr<Handle> made) QO_REQUIRES(State::mutex) {
        state.add(made.get(), kindOf(made.get()), false);
        return made.release();
    }

    // A JSON value given to the SDK with a setter: whatever becomes of the setter, the value is
    // the SDK's afterwards. Gives its value, or nothing for a bad handle.
    std::optional<json> takeOver(LDJSON* value) QO_REQUIRES(State::mutex) {
        LDJSON* live = use(value);
        if (!live)
            return std::nullopt;
        json taken = std::move(live->value);
        state.retire(live, Entry::Status::GivenToSdk);
        return taken;
    }

    // Runs `f` without the state lock, for a wait that an SDK thread must be able to end, and
    // takes the lock back however `f` ends.
    template <typename F>
    decltype(auto) unlocked(F&& f) QO_REQUIRES(State::mutex) {
        Unlocked released(State::mutex);
        return f();
    }
};

// Calls `body` and gives its result, journaled as `show` prints it; `fallback` when anything is
// thrown, for nothing may reach a C caller.
template <typename Show, typename Body, typename R = std::invoke_result_t<Body&, Inside&>>
R call(const char* name, std::initializer_list<Arg> args, Show show, Body&& body,
       R fallback = R()) noexcept {
    try {
        Recorder rec(name);
        qo::MutexLock lock(State::mutex);
        State& s = state();
        if (rec.on()) {
            std::vector<std::string> printed;
            for (const Arg& arg : args)
                printed.push_back(arg.print(s));
            rec.args(std::move(printed));
        }
        Inside inside{s, name};
        R result = body(inside);
        if constexpr (!std::is_same_v<Show, NoResult>) {
            if (rec.on())
                rec.result(Arg(show(result)).print(s));
        }
        return result;
    } catch (...) {
        return fallback;
    }
}

// The same for a call without a result.
template <typename Body>
void call(const char* name, std::initializer_list<Arg> args, Body&& body) noexcept {
    call(name, args, NoResult{}, [&](Inside& inside) QO_REQUIRES(State::mutex) {
        body(inside);
        return true;
    });
}

// A live client's flag value for `key`; nothing without a key.
inline std::optional<json> valueOf(LDClient& client, const char* key) QO_REQUIRES(State::mutex) {
    if (!key)
        return std::nullopt;
    return client.source->value(key);
}

}  // namespace ldstandin::detail
