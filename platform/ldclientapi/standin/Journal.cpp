// The journal of SDK calls: every call in order, with its printed arguments and result.

#include <atomic>
#include <ostream>

#include <nlohmann/json.hpp>

#include "Journal.h"
#include "Json.h"
#include "State.h"
#include "ldclientapi/Standin.h"
#include "qo/NoDestructor.h"
#include "qo/ThreadSafety.h"

namespace ldstandin {
namespace detail {

namespace {

// Keeps one process-wide, ordered list of calls: a call is appended with its arguments, and its
// result is filled in later by position. Positions keep counting across a clear, so a late result
// does not land on a newer call. Readers get copies made under the journal's own lock, while the
// on switch is read without it.
struct Journal {
    // A call's arguments and result are journaled while the call holds the state lock.
    qo::Mutex mutex QO_ACQUIRED_AFTER(State::mutex);
    std::atomic<bool> on{true};
    std::vector<Call> calls QO_GUARDED_BY(mutex);
    std::uint64_t base QO_GUARDED_BY(mutex) = 0;  // position of calls[0]; clearing moves it on
};

Journal& theJournal() {
    static qo::NoDestructor<Journal> journal;
    return *journal;
}

}  // namespace

bool journaling() {
    return theJournal().on.load(std::memory_order_relaxed);
}

std::uint64_t journalBegin(const char* name, std::vector<std::string> args) {
    Journal& j = theJournal();
    qo::MutexLock lock(j.mutex);
    j.calls.push_back(Call{name, std::move(args), {}});
    return j.base + j.calls.size() - 1;
}

void journalFinish(std::uint64_t position, std::string result) {
    Journal& j = theJournal();
    qo::MutexLock lock(j.mutex);
    // A call journaled before a clear may finish after it. With base 0 and three calls, clearing
    // makes base 3: a result for position 2 is then dropped, and the next call gets position 3 at
    // index 0.
    if (position >= j.base && position - j.base < j.calls.size())
        j.calls[position - j.base].result = std::move(result);
}

std::string printText(const char* text) {
    if (!text)
        return "null";
    // Dumped as JSON, the text is quoted and escaped, so the string null differs from a null
    // pointer.
    return dump(json(text));
}

std::string printBool(int value) {
    return value ? "true" : "false";
}

std::string printFn(const void* fn) {
    return fn ? "fn" : "null";
}

}  // namespace detail

using namespace detail;

bool Call::operator==(const Call& other) const {
    // The result takes no part in the comparison.
    return name == other.name && args == other.args;
}

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << toString(call);
}

std::string toString(const Call& call) {
    std::string printed = call.name + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i)
        printed += (i ? ", " : "") + call.args[i];
    printed += ")";
    // A call still unfinished has an empty result and prints without the arrow.
    if (!call.result.empty())
        printed += " -> " + call.result;
    return printed;
}

std::vector<Call> journal() {
    auto& j = theJournal();
    qo::MutexLock lock(j.mutex);
    return j.calls;
}

std::vector<std::string> journalNames() {
    std::vector<std::string> names;
    for (const Call& call : journal())
        names.push_back(call.name);
    return names;
}

void clearJournal() {
    auto& j = theJournal();
    qo::MutexLock lock(j.mutex);
    // Base grows by the number of calls, so this must come before they are cleared.
    j.base += j.calls.size();
    j.calls.clear();
}

void setJournaling(bool on) {
    theJournal().on.store(on);
}

}  // namespace ldstandin
