// qo-flags: a host command-line program that reads feature flags through the wrapper, the way a
// desktop host application does. It plays the host with the stand-ins' control surfaces (options,
// proxy, peer-verification policy, host log on stderr) and serves the flag data from a file
// through the stand-in SDK's in-process flag service.

#include <pthread.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/JSONNode.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

namespace {

using nlohmann::json;

constexpr int kExitOk = 0;
// Returned when the client never becomes ready or when switching users fails. A client that is
// ready but misses the initialization wait still leads to kExitOk.
constexpr int kExitNotStarted = 1;
constexpr int kExitUsage = 2;

// Goes to stdout and only for --help; a usage error prints a short message on stderr instead. The
// option names and defaults given here are repeated by hand from Options and parseOptions, so
// change them together.
const char* const kUsage = R"(usage: qo-flags [options] <command> [arguments]

Reads feature flags through the flag wrapper library, the way a host application does. The flag
data is served from a JSON file by an in-process flag service; no network is used.

commands:
  get [FLAG[:TYPE]...]          read the named flags, or every flag in the data
  watch [FLAG[:TYPE]...]        print each change of the flags as it happens; Ctrl-C ends
  switch-user KEY [FLAG[:TYPE]...]
                                read, switch the client to user KEY, read again

  TYPE is bool, int, double, string or json; without it, the type of the flag's value in the
  data file is used (string for a flag the data does not hold).

options:
  --data FILE                   flag data (default: $LDSTANDIN_FLAG_DATA, else the sample data)
  --env NAME                    applicationType: production, staging, dev or fdev
                                (default: production)
  --user KEY                    user key (default: the environment's anonymous user)
  --attributes DOC|@FILE        user attribute document, inline JSON or @file (default: [])
  --switch-attributes DOC|@FILE attribute document of the user that switch-user switches to
  --offline                     start the client offline
  --poll                        poll for flags instead of streaming (QUILLET_POLL_FOR_FLAGS=1)
  --proxy URL                   the host's proxy for the flag service
  --no-verify-peer              the host's policy turns TLS peer verification off
  --wait MS                     how long to wait for initialization (default: 10000)
  --json                        print JSON lines instead of a table
  --outage SECONDS              the flag service is down for SECONDS from the start
  --outage-attempts N           the flag service is down from the start until the SDK has
                                tried N times to reach it
  --outage-kind KIND            how it is down: 503 (default) or unreachable
  --quick                       for tests: announce the relay's pauses without waiting them
                                out, retry at once, and do not wait inside the client's start
  --help                        this text

The host log goes to stderr as "<severity>: <text>". Exit status: 0 success, 1 the client did not
start, 2 usage error.
)";

// Thrown for bad arguments by both parseOptions and the steps of run, and caught in main, which
// turns it into kExitUsage. It does not derive from std::exception, so a handler must name this
// type.
struct UsageError {
    std::string message;
};

// Chooses which typed getter read calls. The spelling of each type lives in typeName alone, which
// parseType searches, so a new type must be added to typeName, the list in parseType and the
// switch in read.
enum class Type { Bool, Int, Double, String, Json };

const char* typeName(Type type) {
    switch (type) {
        case Type::Bool:
            return "bool";
        case Type::Int:
            return "int";
        case Type::Double:
            return "double";
        case Type::String:
            return "string";
        case Type::Json:
            return "json";
    }
    // Reached only by a value outside the enumerators; the switch has no default label, so
    // compilers can warn when a new enumerator is left out.
    return "?";
}

// Matching is exact and case-sensitive: "int" gives Type::Int, while "Int" or an empty name gives
// nothing and leaves the error to the caller.
std::optional<Type> parseType(const std::string& name) {
    for (Type type : {Type::Bool, Type::Int, Type::Double, Type::String, Type::Json})
        if (name == typeName(type))
            return type;
    return std::nullopt;
}

struct Flag {
    std::string key;
    Type type = Type::String;
};

// Filled once by parseOptions and passed on by const reference, except that the outage thread
// takes its own copy. The initial values are the defaults for options not given.
struct Options {
    std::string command;
    std::vector<std::string> arguments;
    // Never left to its empty initial value after parsing starts: the environment variable or the
    // built-in sample path fills it first, and --data then replaces either.
    std::string dataFile;
    std::string environment = "production";
    std::string userKey;
    std::string attributes = "[]";
    std::string switchAttributes = "[]";
    bool offline = false;
    bool poll = false;
    std::string proxy;
    bool verifyPeer = true;
    std::uint32_t waitMillis = 10000;
    bool jsonLines = false;
    // Zero means that this kind of outage was not asked for. The parser accepts only 1 or more for
    // both outage settings and refuses the two together, so at most one is positive.
    int outageSeconds = 0;
    int outageAttempts = 0;
    bool quick = false;
    ldstandin::Outage outageKind = ldstandin::Outage::ServiceError;
    bool help = false;
};

// Reads the whole file in binary mode, so line endings and other bytes arrive unchanged. A file
// that cannot be opened is a usage error rather than an empty document.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw UsageError{"cannot read " + path};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An attribute document given inline, or as @file.
std::string document(const std::string& value) {
    // The empty check comes first so that value[0] is looked at only when there is a character.
    // "@user.json" reads user.json, while "[]" is returned as it stands.
    return !value.empty() && value[0] == '@' ? readFile(value.substr(1)) : value;
}

// Accepts a decimal number only when it uses up the whole text and lies within low and high, both
// inclusive. "250" passes with used equal to 3; "250ms" also stops at 3 but has 5 characters, so
// it is refused.
long parseNumber(const std::string& option, const std::string& value, long low, long high) {
    std::size_t used = 0;
    long number = 0;
    // std::stol throws both for text without a number and for one too large for long. Setting used
    // to 0 sends both to the same range message below.
    try {
        number = std::stol(value, &used);
    } catch (...) {
        used = 0;
    }
    if (used == 0 || used != value.size() || number < low || number > high)
        throw UsageError{option + " needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + value + "\""};
    return number;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    // A variable that is set but empty counts as unset, because the emptiness test that follows
    // then picks the sample data.
    if (const char* fromEnvironment = std::getenv("LDSTANDIN_FLAG_DATA"))
        options.dataFile = fromEnvironment;
    if (options.dataFile.empty())
        options.dataFile = QO_FLAGS_SAMPLE_DATA;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the following argument as the option's value and moves the loop past it through
        // the captured i. Because arg is a reference to the option's own element, it still names
        // the option in error messages after i has moved. Even a value that begins with "--" is
        // taken as it is.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError{arg + " needs a value"};
            return args[++i];
        };
        // Once the command is known, words not starting with "--" are its arguments, so a flag key
        // such as "-x" can be given there. Long options are still recognized after the command:
        // "get a --json b" yields the arguments a and b with JSON output on.
        if (!options.command.empty() && (arg.size() < 2 || arg.compare(0, 2, "--") != 0)) {
            options.arguments.push_back(arg);
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--data") {
            options.dataFile = value();
        } else if (arg == "--env") {
            options.environment = value();
        } else if (arg == "--user") {
            options.userKey = value();
        } else if (arg == "--attributes") {
            // An @file is read while parsing, so an unreadable one ends the program before the
            // host is set up or a client exists.
            options.attributes = document(value());
        } else if (arg == "--switch-attributes") {
            options.switchAttributes = document(value());
        } else if (arg == "--offline") {
            options.offline = true;
        } else if (arg == "--poll") {
            options.poll = true;
        } else if (arg == "--proxy") {
            options.proxy = value();
        } else if (arg == "--no-verify-peer") {
            options.verifyPeer = false;
        } else if (arg == "--wait") {
            // The upper limit is one hour in milliseconds, which fits the 32-bit unsigned field,
            // so the cast loses nothing.
            options.waitMillis = static_cast<std::uint32_t>(parseNumber(arg, value(), 0, 3600000));
        } else if (arg == "--json") {
            options.jsonLines = true;
        } else if (arg == "--outage") {
            options.outageSeconds = static_cast<int>(parseNumber(arg, value(), 1, 3600));
        } else if (arg == "--outage-attempts") {
            options.outageAttempts = static_cast<int>(parseNumber(arg, value(), 1, 1000000));
        } else if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--outage-kind") {
            std::string kind = value();
            if (kind == "503")
                options.outageKind = ldstandin::Outage::ServiceError;
            else if (kind == "unreachable")
                options.outageKind = ldstandin::Outage::Unreachable;
            else
                throw UsageError{"--outage-kind is 503 or unreachable, not \"" + kind + "\""};
        } else if (arg.compare(0, 1, "-") == 0) {
            // Before the command, anything else with a leading dash is taken for a mistyped
            // option, not for a command name.
            throw UsageError{"unknown option " + arg};
        } else {
            options.command = arg;
        }
    }
    // Help skips the checks on the command and on option combinations, so "--help" alone is valid.
    // An unknown option or a bad value elsewhere on the line still throws first.
    if (options.help)
        return options;
    if (options.outageSeconds > 0 && options.outageAttempts > 0)
        throw UsageError{"--outage and --outage-attempts exclude each other"};
    if (options.command.empty())
        throw UsageError{"no command given"};
    if (options.command != "get" && options.command != "watch" && options.command != "switch-user")
        throw UsageError{"unknown command " + options.command};
    // run takes the first argument as the new user's key without checking again, and relies on
    // this test for it to exist.
    if (options.command == "switch-user" && options.arguments.empty())
        throw UsageError{"switch-user needs the key of the user to switch to"};
    return options;
}

// The flags of the data file with the type of each value, for "every flag" and default types.
std::map<std::string, Type> flagsInData(const std::string& path) {
    // A missing, malformed or differently shaped file yields an empty map rather than an error.
    // Named flags then default to string, and a command without names has nothing to read.
    std::map<std::string, Type> flags;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return flags;
    // With exceptions turned off, a parse failure gives a discarded value, which is not an object
    // and so takes the early return.
    json data = json::parse(in, nullptr, false);
    if (!data.is_object() || !data.contains("flags") || !data["flags"].is_object())
        return flags;
    for (const auto& [key, definition] : data["flags"].items()) {
        // A definition without its own "value" offers no type to infer. It is left out of "every
        // flag", and reading it by name uses string unless a type is given.
        if (!definition.is_object() || !definition.contains("value"))
            continue;
        const json& value = definition["value"];
        Type type = Type::Json;
        // The integer test must precede the general number test, since is_number is true for
        // integers as well: 3 becomes Int and 3.0 becomes Double. Arrays, objects and null keep
        // the initial Json.
        if (value.is_boolean())
            type = Type::Bool;
        else if (value.is_number_integer())
            type = Type::Int;
        else if (value.is_number())
            type = Type::Double;
        else if (value.is_string())
            type = Type::String;
        flags[key] = type;
    }
    return flags;
}

// Without names, the result is every flag of the map in key order. With names, their order and any
// duplicates are kept, and an explicit type takes precedence over the one inferred from the data.
std::vector<Flag> selectFlags(const std::vector<std::string>& names,
                              const std::map<std::string, Type>& inData) {
    std::vector<Flag> flags;
    if (names.empty()) {
        for (const auto& [key, type] : inData)
            flags.push_back({key, type});
        return flags;
    }
    for (const std::string& name : names) {
        Flag flag;
        // The last colon separates the type, so a key may contain colons if a type follows:
        // "a:b:json" is key "a:b" with type json. "a:b" alone is refused, because b is not a type.
        std::size_t colon = name.rfind(':');
        if (colon != std::string::npos) {
            std::optional<Type> type = parseType(name.substr(colon + 1));
            if (!type)
                throw UsageError{"unknown type in " + name};
            flag = {name.substr(0, colon), *type};
        } else {
            auto found = inData.find(name);
            flag = {name, found == inData.end() ? Type::String : found->second};
        }
        // Catches both an empty argument and one that holds only a type, such as ":bool".
        if (flag.key.empty())
            throw UsageError{"empty flag key in \"" + name + "\""};
        flags.push_back(flag);
    }
    return flags;
}

// One typed read through the wrapper: the value as JSON, or nothing when the read failed.
std::optional<json> read(Qo::LDCSDKWrapper& client, const Flag& flag) {
    // Each case passes a neutral fallback of its type and returns as soon as the getter reports
    // success. A getter that returns false breaks out to the empty result, which the output shows
    // as having no value.
    switch (flag.type) {
        case Type::Bool: {
            bool value = false;
            if (client.getBoolVariation(flag.key, value, false))
                return json(value);
            break;
        }
        case Type::Int: {
            int value = 0;
            if (client.getIntVariation(flag.key, value, 0))
                return json(value);
            break;
        }
        case Type::Double: {
            double value = 0;
            if (client.getDoubleVariation(flag.key, value, 0.0))
                return json(value);
            break;
        }
        case Type::String: {
            std::string value;
            if (client.getStringVariation(flag.key, value, ""))
                return json(value);
            break;
        }
        case Type::Json: {
            Qo::JSONNode value;
            // The wrapper's node is turned into text and parsed again, so that callers deal with
            // one JSON type for every kind of flag. Parsing with exceptions off keeps bad text
            // from ending the program here.
            if (client.getJSONVariation(flag.key, value, "null"))
                return json::parse(value.stringify(false), nullptr, false);
            break;
        }
    }
    return std::nullopt;
}

// Strings appear without quotes or escapes, everything else as compact JSON. The replace handler
// matters because dump would otherwise throw on a string with invalid UTF-8.
std::string shown(const json& value) {
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void printLine(const Options& options, const std::string& user, const Flag& flag,
               const std::optional<json>& value, const char* event = nullptr) {
    // A JSON line holds either "value" or "error", never both, so a flag whose value is null stays
    // distinct from a failed read. "user" and "event" appear only when given.
    if (options.jsonLines) {
        json line = {{"flag", flag.key}, {"type", typeName(flag.type)}};
        if (!user.empty())
            line["user"] = user;
        if (event)
            line["event"] = event;
        if (value)
            line["value"] = *value;
        else
            line["error"] = "no value";
        std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        // The widths are minimums: a key longer than 24 characters is printed whole and shifts the
        // columns after it. setw applies to the next item only, so it is repeated for each column.
        std::cout << std::left << std::setw(24) << flag.key << " " << std::setw(7)
                  << typeName(flag.type) << " " << (value ? shown(*value) : "(no value)");
        if (event)
            std::cout << "  (" << event << ")";
        std::cout << "\n";
    }
    // Flushed after each line so that a program reading watch through a pipe sees a change when it
    // happens, not when a buffer fills.
    std::cout.flush();
}

void printTable(Qo::LDCSDKWrapper& client, const Options& options, const std::string& user,
                const std::vector<Flag>& flags) {
    if (!options.jsonLines) {
        if (!user.empty())
            std::cout << "user " << user << "\n";
        std::cout << std::left << std::setw(24) << "FLAG"
                  << " " << std::setw(7) << "TYPE"
                  << " VALUE\n";
    }
    for (const Flag& flag : flags)
        printLine(options, user, flag, read(client, flag));
}

// ---- watch: listeners queue the keys, the main thread reads and prints them --------------------

std::mutex watchMutex;
std::condition_variable watchChanged;
// Key and status of each notification in order of arrival, guarded by watchMutex together with
// stopRequested. Duplicates are not merged.
std::deque<std::pair<std::string, int>> changedFlags;
bool stopRequested = false;

void onFlagChanged(const char* flagKey, int status) {
    // Notified under the lock: the main thread may end the process as soon as it sees the state.
    std::lock_guard<std::mutex> lock(watchMutex);
    // A null key is stored as an empty string, since std::string cannot be built from a null
    // pointer. The key is copied here, so the queue does not depend on the caller's buffer.
    changedFlags.emplace_back(flagKey ? flagKey : "", status);
    watchChanged.notify_all();
}

// Ctrl-C and termination requests are taken by one thread with sigwait, so that they end the
// watch through the normal path (close, then exit 0). Blocked before any other thread starts, the
// SDK's threads inherit the mask.
void handleStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // sigwait needs its signals blocked; in a thread that left them unblocked, the default action
    // would end the process at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([stopSignals] {
        int received = 0;
        // Takes a single signal and then the thread ends. The flag is set by ordinary code rather
        // than in a signal handler, which is why locking a mutex is allowed here.
        sigwait(&stopSignals, &received);
        std::lock_guard<std::mutex> lock(watchMutex);
        stopRequested = true;
        watchChanged.notify_all();
    }).detach();
}

// Returns only after a stop request. Listeners merely queue keys, so all reading and printing of
// flags stays on the calling thread.
int watch(Qo::LDCSDKWrapper& client, const Options& options, const std::vector<Flag>& flags) {
    std::map<std::string, Flag> byKey;
    for (const Flag& flag : flags) {
        // If a key is named twice, the last type wins for the change lines, though the first table
        // still shows both entries.
        byKey[flag.key] = flag;
        if (!client.registerFlagListener(flag.key, onFlagChanged))
            std::cerr << "qo-flags: no listener for " << flag.key << "\n";
    }
    // Printed after the listeners are registered, so a change during the first reads is queued
    // instead of lost. The same value may therefore appear in the table and again as a change.
    printTable(client, options, "", flags);
    std::cerr << "qo-flags: watching " << flags.size() << " flags; Ctrl-C ends" << std::endl;
    std::unique_lock<std::mutex> lock(watchMutex);
    while (true) {
        // The condition is tested before waiting, so a notification sent while this thread was
        // reading or printing is not missed, and a spurious wakeup just waits again.
        watchChanged.wait(lock, [] { return stopRequested || !changedFlags.empty(); });
        // A stop request goes before queued changes, which are then dropped unprinted.
        if (stopRequested)
            break;
        auto [key, status] = changedFlags.front();
        changedFlags.pop_front();
        // The lock is released while reading and printing so that listeners on other threads can
        // keep queueing. The entry has already been copied out and removed, so the queue may
        // change freely meanwhile.
        lock.unlock();
        auto found = byKey.find(key);
        // The value is read now, not at the time of the notification: if a flag goes from 1 to 2
        // to 3 quickly, both change lines may show 3.
        if (found != byKey.end())
            printLine(options, "", found->second, read(client, found->second),
                      status == 0 ? "changed" : "deleted");
        lock.lock();
    }
    // Released before close, so that a listener still running at that moment can take the mutex
    // and finish.
    lock.unlock();
    std::cerr << "qo-flags: stopping" << std::endl;
    client.close();
    return kExitOk;
}

// ---- playing the host ---------------------------------------------------------------------------

std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // option values here are ASCII
}

// Must run before the client is constructed, so that the client starts with these settings in
// place. The calling thread is registered as the UI thread, and it is also the one that later uses
// the client.
void setUpHost(const Options& options) {
    Qo::standin::setLogEcho(true);
    Qo::standin::setUIThread(std::this_thread::get_id());
    Qo::standin::setOption(u"applicationType", wide(options.environment));
    Qo::standin::setProxyServer(options.proxy);
    Qo::standin::setPeerVerification(options.verifyPeer);
    if (options.poll)
        Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    ldstandin::setDataFile(options.dataFile);
    if (options.quick) {
        ldstandin::setRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
        ldstandin::setClientInitWaitLimit(std::chrono::milliseconds(0));
        ldstandin::setDataCheckInterval(std::chrono::milliseconds(10));
    }
}

// The relay pauses a failing SDK thread; each pause is shown as it starts.
void announcePauses(bool quick) {
    // The hook captures quick by value because it is called long after this function has returned.
    // Unless quick is set, the hook itself sleeps for the announced seconds on the thread that
    // called it.
    Qo::MonotonicSleep::setHook([quick](std::int64_t seconds) {
        std::cerr << "qo-flags: the relay pauses an SDK thread for " << seconds << " s"
                  << std::endl;
        if (!quick)
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
    });
}

void scheduleOutage(const Options& options) {
    ldstandin::setOutage(options.outageKind);
    // Counted before the service goes down, so the target covers only attempts from this outage
    // on: with 2 attempts so far and N = 3, the thread waits for a total of 5.
    std::size_t attemptsBefore = ldstandin::connectionAttempts();
    ldstandin::setServiceReachable(false);
    if (options.outageSeconds > 0)
        std::cerr << "qo-flags: the flag service is down for " << options.outageSeconds << " s"
                  << std::endl;
    else
        std::cerr << "qo-flags: the flag service is down for " << options.outageAttempts
                  << " attempts to reach it" << std::endl;
    // The thread is detached and may still be waiting when the caller moves on, so it holds copies
    // of the options and the count instead of references.
    std::thread([options, attemptsBefore] {
        if (options.outageSeconds > 0)
            std::this_thread::sleep_for(std::chrono::seconds(options.outageSeconds));
        else
            ldstandin::waitForConnectionAttempts(attemptsBefore + options.outageAttempts,
                                                 std::chrono::hours(24));
        std::cerr << "qo-flags: the flag service is back" << std::endl;
        ldstandin::setServiceReachable(true);
    }).detach();
}

int run(const Options& options) {
    std::map<std::string, Type> inData = flagsInData(options.dataFile);
    std::vector<std::string> names = options.arguments;
    std::string switchTo;
    if (options.command == "switch-user") {
        switchTo = names.front();
        names.erase(names.begin());
    }
    // Done before any thread or client is started, so a bad flag name ends as a usage error with
    // nothing to shut down.
    std::vector<Flag> flags = selectFlags(names, inData);

    // Has to come first among these steps, because scheduleOutage and the client may start
    // threads, and a thread inherits the signal mask in force when it is created.
    handleStopSignals();
    setUpHost(options);
    announcePauses(options.quick);
    if (options.outageSeconds > 0 || options.outageAttempts > 0)
        scheduleOutage(options);

    Qo::LDCSDKWrapper client(options.userKey, options.attributes, options.offline);
    // Why it did not start is in the host log and the bug alerts, both echoed to stderr.
    if (!client.isLDClientReady()) {
        std::cerr << "qo-flags: the flag client did not start" << std::endl;
        return kExitNotStarted;
    }
    std::uint32_t wait = options.waitMillis;
    // An outage stretches the wait to at least its length plus 60 seconds: 5 seconds give 65000 ms
    // instead of the default 10000. For an outage counted in attempts the seconds are 0, so the
    // minimum is 60000 ms. A longer --wait is kept.
    if (options.outageSeconds > 0 || options.outageAttempts > 0)
        wait = std::max<std::uint32_t>(wait, (options.outageSeconds + 60) * 1000u);
    if (options.offline)
        std::cerr << "qo-flags: offline: flags read their defaults" << std::endl;
    else if (!client.waitForInitialization(wait))
        std::cerr << "qo-flags: the client is not initialized: flags read their defaults"
                  << std::endl;

    // Only a label for the output; the client itself was given the empty key.
    const std::string firstUser = options.userKey.empty() ? "(anonymous)" : options.userKey;
    if (options.command == "watch")
        return watch(client, options, flags);
    if (options.command == "get") {
        printTable(client, options, "", flags);
    } else {
        printTable(client, options, firstUser, flags);
        // Uses the same client for both tables, so the second one shows the same flags as the new
        // user sees them. On failure the first table has already been printed and the exit status
        // is 1.
        if (!client.resetNewUserContext(switchTo, options.switchAttributes))
            return kExitNotStarted;
        if (!options.jsonLines)
            std::cout << "\n";
        printTable(client, options, switchTo, flags);
    }
    client.close();
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "qo-flags: " << error.message << "\n"
                  << "Try 'qo-flags --help' for more information.\n";
        return kExitUsage;
    }
    if (options.help) {
        std::cout << kUsage;
        return kExitOk;
    }
    // Usage errors from run concern flag names and types, which can be judged only after the
    // command line has been parsed. They give the same exit status as the errors above, without
    // the pointer to --help.
    try {
        return run(options);
    } catch (const UsageError& error) {
        std::cerr << "qo-flags: " << error.message << "\n";
        return kExitUsage;
    }
}
