// qo-flags: a host command-line program that reads feature flags through the wrapper, the way a
// desktop host application does. It plays the host with the stand-ins' control surfaces (options,
// proxy, peer-verification policy, host log on stderr) and serves the flag data from a file
// through the stand-in SDK's in-process flag service, or reads the flags from a network flag
// service (--service) as the stand-in SDK's OFREP client.

#include <pthread.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include <flagdata/Evaluator.h>
#include <flagdata/File.h>
#include <ldclientapi/Standin.h>

namespace {

using nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotInitialized = 3;

const char* const kUsage = R"usage(usage: qo-flags [options] <command> [arguments]

Reads feature flags through the flag wrapper library, the way a host application does. The flag
data is served from a JSON file by an in-process flag service, and no network is used; or, with
--service, the SDK reads the flags from a network flag service such as qo-flag-service.

commands:
  get [FLAG[:TYPE]...]          read the named flags, or every flag in the data
  watch [FLAG[:TYPE]...]        print each change of the flags as it happens; Ctrl-C ends
  switch-user KEY [FLAG[:TYPE]...]
                                read, switch the client to user KEY ('' for the anonymous
                                user), read again. With --service the SDK keeps the first
                                user's values until it fetched the new user's: the second
                                read waits for them, as long as --wait says

  TYPE is bool, int, double, string or json; without it, the type of the flag's value in the
  data file is used (string for a flag the data does not hold). A flag for which the client has
  no value of that type (the data does not hold it, holds another type, or the client has no
  data) is shown as "(absent)"; the host reads its default then (false, 0, 0, "", null).

options:
  --data FILE                   flag data (default: $LDSTANDIN_FLAG_DATA, else the sample data);
                                checked before the client starts. With --service it is not
                                served: it only names the flags (and their types) for a command
                                that names none
  --service URL                 read the flags from the OFREP flag service at URL (http:// or
                                https://, the base before /ofrep; default:
                                $LDSTANDIN_SERVICE_URL), streaming or polling over the
                                network. Trust for https: the system's store plus the PEM
                                file $LDSTANDIN_TRUST_FILE names
  --env NAME                    applicationType: production, staging, dev or fdev
                                (default: production)
  --user KEY                    user key (default: the environment's anonymous user)
  --attributes DOC|@FILE        user attribute document, inline JSON or @file (default: []): a
                                JSON array of objects, each {"USER_EMAIL": TEXT} (with
                                "isPrivate": true to keep it private), {"COUNTRY": TEXT} or
                                {"custom": {...}}; anything else draws a warning
  --switch-attributes DOC|@FILE attribute document of the user that switch-user switches to
  --offline                     start the client offline
  --poll                        poll for flags instead of streaming (QUILLET_POLL_FOR_FLAGS=1)
  --proxy URL                   the host's proxy for the flag service (with --service, every
                                connection goes through it; https through CONNECT)
  --no-verify-peer              the host's policy turns TLS peer verification off (with
                                --service, the connection then takes any certificate)
  --wait MS                     how long to wait for initialization once the client is
                                constructed (default: 10000; at least 1000). The constructor
                                itself already waits up to 10 s inside the SDK's start, so a
                                client that does not initialize is given up to 10 s + MS; one
                                that initializes ends both waits at once. With an outage, MS is
                                at least the outage plus 60 s.
  --json                        print JSON lines instead of a table
  --outage SECONDS              the flag service is down for SECONDS from the start
  --outage-attempts N           the flag service is down from the start until the SDK has
                                tried N times to reach it
  --outage-kind KIND            how it is down: 503 (default), unreachable, or 401 (the key is
                                refused: the SDK gives up and the client never initializes).
                                The three outage options stage outages of the in-process
                                service; with --service, stage them through the service's own
                                admin API instead
  --quick                       for tests: announce the relay's pauses without waiting them
                                out, retry at once, and do not wait inside the client's start
  --help                        this text

The host log goes to stderr as "<severity>: <text>".

Exit status:
  0    success
  1    the client did not start (for instance an unknown --env), or the flag data cannot be
       served (missing, unreadable, empty, not JSON, nested too deeply, no "flags" object)
  2    usage error
  3    the client started but did not initialize within the waits: flags show as absent
  130  ended by SIGINT (Ctrl-C), 143 by SIGTERM: at once, at any point, with the client closed;
       in watch, where Ctrl-C is the way to end, SIGINT and SIGTERM close the client and exit 0
)usage";

struct UsageError {
    std::string message;
};

// One line of the program's own on stderr, in one write: SDK threads and the signal thread write
// there too, and a line must not be torn by theirs.
void errorLine(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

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
    return "?";
}

std::optional<Type> parseType(const std::string& name) {
    for (Type type : {Type::Bool, Type::Int, Type::Double, Type::String, Type::Json})
        if (name == typeName(type))
            return type;
    return std::nullopt;
}

Type typeOf(const json& value) {
    if (value.is_boolean())
        return Type::Bool;
    if (value.is_number_integer())
        return Type::Int;
    if (value.is_number())
        return Type::Double;
    if (value.is_string())
        return Type::String;
    return Type::Json;
}

struct Flag {
    std::string key;
    Type type = Type::String;
};

// A flag named on the command line; without a type, the data decides.
struct Requested {
    std::string key;
    std::optional<Type> type;
};

struct Options {
    std::string command;
    std::vector<std::string> arguments;
    std::string switchTo;              // switch-user's user key
    std::vector<Requested> requested;  // the flags named after the command
    std::string dataFile;
    std::string environment = "production";
    std::string userKey;
    std::string attributes = "[]";
    std::string switchAttributes = "[]";
    bool offline = false;
    bool poll = false;
    std::string serviceUrl;  // empty: the in-process service
    std::string proxy;
    bool verifyPeer = true;
    std::uint32_t waitMillis = 10000;
    bool jsonLines = false;
    int outageSeconds = 0;
    int outageAttempts = 0;
    bool quick = false;
    bool outageKindGiven = false;
    ldstandin::Outage outageKind = ldstandin::Outage::ServiceError;
    bool help = false;
};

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
    return !value.empty() && value[0] == '@' ? readFile(value.substr(1)) : value;
}

long parseNumber(const std::string& option, const std::string& value, long low, long high) {
    std::size_t used = 0;
    long number = 0;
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

Requested parseFlagName(const std::string& name) {
    Requested flag{name, std::nullopt};
    std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        flag.type = parseType(name.substr(colon + 1));
        if (!flag.type)
            throw UsageError{"unknown type in " + name + " (bool, int, double, string or json)"};
        flag.key = name.substr(0, colon);
    }
    if (flag.key.empty())
        throw UsageError{"empty flag key in \"" + name + "\""};
    return flag;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    if (const char* fromEnvironment = std::getenv("LDSTANDIN_FLAG_DATA"))
        options.dataFile = fromEnvironment;
    if (options.dataFile.empty())
        options.dataFile = QO_FLAGS_SAMPLE_DATA;
    if (const char* fromEnvironment = std::getenv("LDSTANDIN_SERVICE_URL"))
        options.serviceUrl = fromEnvironment;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError{arg + " needs a value"};
            return args[++i];
        };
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
            options.attributes = document(value());
        } else if (arg == "--switch-attributes") {
            options.switchAttributes = document(value());
        } else if (arg == "--offline") {
            options.offline = true;
        } else if (arg == "--poll") {
            options.poll = true;
        } else if (arg == "--service") {
            options.serviceUrl = value();
            if (options.serviceUrl.rfind("http://", 0) != 0 &&
                options.serviceUrl.rfind("https://", 0) != 0)
                throw UsageError{"--service needs an http:// or https:// URL, not \"" +
                                 options.serviceUrl + "\""};
        } else if (arg == "--proxy") {
            options.proxy = value();
        } else if (arg == "--no-verify-peer") {
            options.verifyPeer = false;
        } else if (arg == "--wait") {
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
            options.outageKindGiven = true;
            if (kind == "503")
                options.outageKind = ldstandin::Outage::ServiceError;
            else if (kind == "unreachable")
                options.outageKind = ldstandin::Outage::Unreachable;
            else if (kind == "401")
                options.outageKind = ldstandin::Outage::Unauthorized;
            else
                throw UsageError{"--outage-kind is 503, unreachable or 401, not \"" + kind + "\""};
        } else if (arg.compare(0, 1, "-") == 0) {
            throw UsageError{"unknown option " + arg};
        } else {
            options.command = arg;
        }
    }
    if (options.help)
        return options;
    if (options.outageSeconds > 0 && options.outageAttempts > 0)
        throw UsageError{"--outage and --outage-attempts exclude each other"};
    // They would silently do nothing: the network service is not ours to take down.
    if (!options.serviceUrl.empty() &&
        (options.outageSeconds > 0 || options.outageAttempts > 0 || options.outageKindGiven))
        throw UsageError{
            "--outage, --outage-attempts and --outage-kind stage outages of the in-process "
            "service; stage those of a network service through its admin API"};
    if (options.command.empty())
        throw UsageError{"no command given"};
    if (options.command != "get" && options.command != "watch" && options.command != "switch-user")
        throw UsageError{"unknown command " + options.command};
    std::vector<std::string> names = options.arguments;
    if (options.command == "switch-user") {
        if (names.empty())
            throw UsageError{"switch-user needs the key of the user to switch to"};
        options.switchTo = names.front();
        names.erase(names.begin());
    }
    for (const std::string& name : names)
        options.requested.push_back(parseFlagName(name));
    return options;
}

// ---- the flag data, checked before the client starts --------------------------------------------

// The flags of the data file with the type of each value, for "every flag" and default types; or
// why the file cannot be served. The stand-in service would only refuse such a file in the host log
// after the start-up wait, and a client without data reads nothing but defaults.
struct FlagData {
    std::map<std::string, Type> flags;
    std::string error;
};

FlagData loadFlagData(const std::string& path) {
    FlagData data;
    flagdata::File file = flagdata::load(path);
    if (!file.error.empty()) {
        data.error = file.error;
        return data;
    }
    for (const auto& [key, definition] : file.flags.items())
        if (definition.is_object() && definition.contains("value"))
            data.flags[key] = typeOf(definition["value"]);
    return data;
}

std::vector<Flag> selectFlags(const std::vector<Requested>& requested,
                              const std::map<std::string, Type>& inData) {
    std::vector<Flag> flags;
    if (requested.empty()) {
        for (const auto& [key, type] : inData)
            flags.push_back({key, type});
        return flags;
    }
    for (const Requested& flag : requested) {
        auto found = inData.find(flag.key);
        Type type = flag.type ? *flag.type : found == inData.end() ? Type::String : found->second;
        flags.push_back({flag.key, type});
    }
    return flags;
}

// ---- the attribute document, checked against what the library reads -----------------------------

const char* const kAttributeFormat =
    "qo-flags: the attribute document is a JSON array of objects, each one setting: "
    "{\"USER_EMAIL\": TEXT} (with \"isPrivate\": true to keep the e-mail private), {\"COUNTRY\": "
    "TEXT} or {\"custom\": {NAME: VALUE, ...}}; see examples/README.md";

// What the library will ignore or take otherwise than meant, element by element. The library itself
// says nothing about any of it. "a number", "an array": the JSON type of a value, for a message.
std::string aType(const json& value) {
    const std::string name = value.type_name();
    return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

std::vector<std::string> attributeProblems(const std::string& text) {
    const std::string email = Qo::LDCSDKWrapper::USER_EMAIL;
    const std::string country = Qo::LDCSDKWrapper::COUNTRY;
    const std::string custom = Qo::LDCSDKWrapper::CUSTOM_ATTRIBUTE;
    const std::string isPrivate = Qo::LDCSDKWrapper::IS_PRIVATE_ATTRIBUTE;
    if (flagdata::nestedTooDeep(text))
        return {"is nested too deeply to be read: it is ignored"};
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded())
        return {"is not JSON: it is ignored"};
    if (!document.is_array())
        return {"is " + aType(document) + ", not an array: it is ignored"};
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < document.size(); ++i) {
        const json& element = document[i];
        const std::string at = "element " + std::to_string(i + 1);
        if (!element.is_object()) {
            problems.push_back(at + " is " + aType(element) + ", not an object: ignored");
            continue;
        }
        // The first of these keys that the element holds is the setting it makes.
        std::string setting;
        for (const std::string& key : {email, country, custom})
            if (setting.empty() && element.contains(key))
                setting = key;
        if (setting.empty()) {
            problems.push_back(at + " holds none of " + email + ", " + country + ", " + custom +
                               " (letter case counts): ignored");
            continue;
        }
        const json& value = element[setting];
        if (setting == custom && !value.is_object())
            problems.push_back(at + ": " + custom + " is " + aType(value) +
                               ", not an object: the SDK is given it as it is");
        else if (setting != custom && !value.is_string())
            problems.push_back(at + ": " + setting + " is " + aType(value) +
                               ", not text: the empty text is set instead");
        for (const auto& [key, member] : element.items()) {
            if (key == setting)
                continue;
            if (key == isPrivate && setting == email) {
                if (!member.is_boolean())
                    problems.push_back(at + ": " + isPrivate + " is " + aType(member) +
                                       ", not true or false: ignored");
                continue;
            }
            problems.push_back(at + ": " + key + " is ignored beside " + setting +
                               (key == email || key == country || key == custom
                                    ? ": give it an element of its own"
                                    : ""));
        }
    }
    return problems;
}

void warnAboutAttributes(const std::string& option, const std::string& text) {
    std::vector<std::string> problems = attributeProblems(text);
    if (problems.empty())
        return;
    for (const std::string& problem : problems)
        errorLine("qo-flags: warning: " + option + " " + problem);
    errorLine(kAttributeFormat);
}

// ---- ending on SIGINT and SIGTERM ---------------------------------------------------------------

// The signals are blocked in every thread and taken by one thread of their own with sigwait, so
// that they are handled wherever the program is: in the constructor, which waits inside the SDK's
// start, in a wait for initialization, or in a relay pause on an SDK thread. That thread closes the
// client and ends the process at once. The main thread meanwhile prints nothing more, and stops at
// its next step; the watch command alone ends on the main thread, through its own close.
class Stop {
public:
    // Before any other thread starts, so that the SDK's threads inherit the mask.
    void start() {
        sigset_t signals = stopSignals();
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        std::thread([this, signals] {
            int received = 0;
            if (sigwait(&signals, &received) == 0)
                onSignal(received);
        }).detach();
    }

    // The constructor returned: from now on a stop closes the client through the wrapper.
    void constructed(Qo::LDCSDKWrapper& client) {
        std::unique_lock<std::mutex> lock(mutex_);
        parkIfStopping(lock);
        client_ = &client;
        phase_ = Phase::Running;
    }

    // Runs `print` unless a stop is under way, so that nothing is printed after its message.
    template <typename Print>
    void output(Print print) {
        std::unique_lock<std::mutex> lock(mutex_);
        parkIfStopping(lock);
        print();
    }

    // The watch command ends by itself on a signal: `onStop` runs instead of a stop.
    void watching(std::function<void()> onStop) {
        std::unique_lock<std::mutex> lock(mutex_);
        parkIfStopping(lock);
        onWatchStop_ = std::move(onStop);
        phase_ = Phase::Watching;
    }

    // The wrapper is about to go: a stop from now on has nothing to close.
    void released() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (phase_ != Phase::Watching)
            parkIfStopping(lock);
        client_ = nullptr;
        phase_ = Phase::Closed;
    }

    // The main thread's own close, kept apart from a stop's.
    void close(Qo::LDCSDKWrapper& client) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (phase_ != Phase::Watching)
            parkIfStopping(lock);
        client.close();
        phase_ = Phase::Closed;
    }

    // A relay pause on an SDK thread; a stop ends it, so that closing the client need not wait for
    // the thread.
    void pause(std::int64_t seconds) {
        std::unique_lock<std::mutex> lock(pauseMutex_);
        pauseEnded_.wait_for(lock, std::chrono::seconds(seconds), [this] { return pausesEnd_; });
    }

private:
    enum class Phase { Starting, Running, Watching, Closed };

    static sigset_t stopSignals() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        return signals;
    }

    // A stop is under way: its thread ends the process; the main thread waits for that.
    void parkIfStopping(std::unique_lock<std::mutex>& lock) {
        while (stopping_)
            parked_.wait(lock);
    }

    void onSignal(int received) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (phase_ == Phase::Watching) {
            std::function<void()> onStop = onWatchStop_;
            lock.unlock();
            onStop();
            return;
        }
        stopping_ = true;
        const char* name = received == SIGINT ? "SIGINT" : "SIGTERM";
        errorLine(std::string("qo-flags: ") + name + ": closing the client");
        {
            std::lock_guard<std::mutex> pauses(pauseMutex_);
            pausesEnd_ = true;
        }
        pauseEnded_.notify_all();
        switch (phase_) {
            case Phase::Starting:
                // The constructor has not returned: the wrapper has no client yet, but the SDK may
                // have made the one it is starting. Closing it ends the start-up wait.
                if (LDClient* starting = ldstandin::lastClient())
                    LDClientClose(starting);
                break;
            case Phase::Running:
                client_->close();
                break;
            case Phase::Watching:
            case Phase::Closed:
                break;
        }
        errorLine("qo-flags: the client is closed");
        std::cout.flush();
        // Not exit(): the main thread and the SDK's threads are still running, and static
        // destruction would pull the host's objects from under them.
        _exit(128 + received);
    }

    std::mutex mutex_;
    std::condition_variable parked_;  // never notified: parked threads wait for the end
    bool stopping_ = false;
    Phase phase_ = Phase::Starting;
    Qo::LDCSDKWrapper* client_ = nullptr;
    std::function<void()> onWatchStop_;

    std::mutex pauseMutex_;
    std::condition_variable pauseEnded_;
    bool pausesEnd_ = false;
};

// Never destroyed: the signal thread may use it while the process exits.
Stop& stop() {
    static Stop* instance = new Stop;
    return *instance;
}

// ---- reading and printing -----------------------------------------------------------------------

// What a read gave: a value, no value of the type read (the flag is absent), or nothing at all (no
// client).
struct Reading {
    std::optional<json> value;
    bool absent = false;
};

// The two defaults a flag is read with, by type. They differ, so that a flag the client has no
// value for gives the one and then the other.
json defaultFor(Type type, bool second) {
    switch (type) {
        case Type::Bool:
            return second;
        case Type::Int:
            return second ? 1 : 0;
        case Type::Double:
            return second ? 1.0 : 0.0;
        case Type::String:
            return second ? "-" : "";
        case Type::Json:
            return second ? json::array() : json(nullptr);
    }
    return nullptr;
}

// A typed read as the host makes it, with the given default; nothing when the read failed.
std::optional<json> readWith(Qo::LDCSDKWrapper& client, const Flag& flag, const json& fallback) {
    switch (flag.type) {
        case Type::Bool: {
            bool value = false;
            if (client.getBoolVariation(flag.key, value, fallback.get<bool>()))
                return json(value);
            break;
        }
        case Type::Int: {
            int value = 0;
            if (client.getIntVariation(flag.key, value, fallback.get<int>()))
                return json(value);
            break;
        }
        case Type::Double: {
            double value = 0;
            if (client.getDoubleVariation(flag.key, value, fallback.get<double>()))
                return json(value);
            break;
        }
        case Type::String: {
            std::string value;
            if (client.getStringVariation(flag.key, value, fallback.get<std::string>()))
                return json(value);
            break;
        }
        case Type::Json: {
            Qo::JSONNode value;
            if (client.getJSONVariation(flag.key, value, fallback.dump()))
                return json::parse(value.stringify(false), nullptr, false);
            break;
        }
    }
    return std::nullopt;
}

// The host cannot tell a default from a value, so the flag is read twice with two different
// defaults: a flag the client has a value for gives that value both times, an absent one gives back
// each default. (A value that changes between the two reads cannot turn into both.)
Reading read(Qo::LDCSDKWrapper& client, const Flag& flag) {
    const json firstDefault = defaultFor(flag.type, false);
    const json secondDefault = defaultFor(flag.type, true);
    std::optional<json> first = readWith(client, flag, firstDefault);
    std::optional<json> second = readWith(client, flag, secondDefault);
    if (!first || !second)
        return {};
    if (*first == firstDefault && *second == secondDefault)
        return {std::nullopt, true};
    return {second, false};
}

std::string shown(const json& value) {
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void printLine(const Options& options, const std::string& user, const Flag& flag,
               const Reading& reading, const char* event = nullptr) {
    stop().output([&] {
        if (options.jsonLines) {
            json line = {{"flag", flag.key}, {"type", typeName(flag.type)}};
            if (!user.empty())
                line["user"] = user;
            if (event)
                line["event"] = event;
            if (reading.value)
                line["value"] = *reading.value;
            else if (reading.absent)
                line["absent"] = true;
            else
                line["error"] = "no value";
            std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        } else {
            std::cout << std::left << std::setw(24) << flag.key << " " << std::setw(7)
                      << typeName(flag.type) << " "
                      << (reading.value    ? shown(*reading.value)
                          : reading.absent ? "(absent)"
                                           : "(no value)");
            if (event)
                std::cout << "  (" << event << ")";
            std::cout << "\n";
        }
        std::cout.flush();
    });
}

// A message of the program's own on stderr.
void say(const std::string& text) {
    stop().output([&] { errorLine("qo-flags: " + text); });
}

void printTable(Qo::LDCSDKWrapper& client, const Options& options, const std::string& user,
                const std::vector<Flag>& flags) {
    if (!options.jsonLines) {
        stop().output([&] {
            if (!user.empty())
                std::cout << "user " << user << "\n";
            std::cout << std::left << std::setw(24) << "FLAG"
                      << " " << std::setw(7) << "TYPE"
                      << " VALUE\n";
        });
    }
    for (const Flag& flag : flags)
        printLine(options, user, flag, read(client, flag));
}

// ---- watch: listeners queue the keys, the main thread reads and prints them ---------------------

std::mutex watchMutex;
std::condition_variable watchChanged;
std::deque<std::pair<std::string, int>> changedFlags;
bool stopRequested = false;

void onFlagChanged(const char* flagKey, int status) {
    // Notified under the lock: the main thread may end the process as soon as it sees the state.
    std::lock_guard<std::mutex> lock(watchMutex);
    changedFlags.emplace_back(flagKey ? flagKey : "", status);
    watchChanged.notify_all();
}

int watch(Qo::LDCSDKWrapper& client, const Options& options, const std::vector<Flag>& flags) {
    std::map<std::string, Flag> byKey;
    for (const Flag& flag : flags) {
        byKey[flag.key] = flag;
        if (!client.registerFlagListener(flag.key, onFlagChanged))
            say("no listener for " + flag.key);
    }
    printTable(client, options, "", flags);
    // Ctrl-C is the way to end a watch: it ends through the normal path, close and exit 0.
    stop().watching([] {
        std::lock_guard<std::mutex> lock(watchMutex);
        stopRequested = true;
        watchChanged.notify_all();
    });
    say("watching " + std::to_string(flags.size()) + " flags; Ctrl-C ends");
    std::unique_lock<std::mutex> lock(watchMutex);
    while (true) {
        watchChanged.wait(lock, [] { return stopRequested || !changedFlags.empty(); });
        if (stopRequested)
            break;
        auto [key, status] = changedFlags.front();
        changedFlags.pop_front();
        lock.unlock();
        auto found = byKey.find(key);
        if (found != byKey.end())
            printLine(options, "", found->second, read(client, found->second),
                      status == 0 ? "changed" : "deleted");
        lock.lock();
    }
    lock.unlock();
    errorLine("qo-flags: stopping");
    stop().close(client);
    return kExitOk;
}

// ---- playing the host ---------------------------------------------------------------------------

std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // option values here are ASCII
}

void setUpHost(const Options& options) {
    Qo::standin::setLogEcho(true);
    Qo::standin::setUIThread(std::this_thread::get_id());
    Qo::standin::setOption(u"applicationType", wide(options.environment));
    Qo::standin::setProxyServer(options.proxy);
    Qo::standin::setPeerVerification(options.verifyPeer);
    if (options.poll)
        Qo::standin::setEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS", u"1");
    ldstandin::setDataFile(options.dataFile);
    // Set either way, so that the SDK follows this program's choice and not its own reading of
    // the environment.
    ldstandin::setServiceUrl(options.serviceUrl);
    if (options.quick) {
        ldstandin::setRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
        ldstandin::setClientInitWaitLimit(std::chrono::milliseconds(0));
        ldstandin::setDataCheckInterval(std::chrono::milliseconds(10));
    }
}

// The relay pauses a failing SDK thread; each pause is shown as it starts.
void announcePauses(bool quick) {
    Qo::MonotonicSleep::setHook([quick](std::int64_t seconds) {
        errorLine("qo-flags: the relay pauses an SDK thread for " + std::to_string(seconds) + " s");
        if (!quick)
            stop().pause(seconds);
    });
}

void scheduleOutage(const Options& options) {
    ldstandin::setOutage(options.outageKind);
    std::size_t attemptsBefore = ldstandin::connectionAttempts();
    ldstandin::setServiceReachable(false);
    if (options.outageSeconds > 0)
        errorLine("qo-flags: the flag service is down for " +
                  std::to_string(options.outageSeconds) + " s");
    else
        errorLine("qo-flags: the flag service is down for " +
                  std::to_string(options.outageAttempts) + " attempts to reach it");
    std::thread([options, attemptsBefore] {
        if (options.outageSeconds > 0)
            std::this_thread::sleep_for(std::chrono::seconds(options.outageSeconds));
        else
            ldstandin::waitForConnectionAttempts(attemptsBefore + options.outageAttempts,
                                                 std::chrono::hours(24));
        errorLine("qo-flags: the flag service is back");
        ldstandin::setServiceReachable(true);
    }).detach();
}

int run(const Options& options) {
    stop().start();
    FlagData data = loadFlagData(options.dataFile);
    if (!data.error.empty()) {
        errorLine("qo-flags: " + data.error);
        return kExitFailed;
    }
    warnAboutAttributes("--attributes", options.attributes);
    if (options.command == "switch-user")
        warnAboutAttributes("--switch-attributes", options.switchAttributes);
    std::vector<Flag> flags = selectFlags(options.requested, data.flags);

    setUpHost(options);
    announcePauses(options.quick);
    if (options.outageSeconds > 0 || options.outageAttempts > 0)
        scheduleOutage(options);

    Qo::LDCSDKWrapper client(options.userKey, options.attributes, options.offline);
    stop().constructed(client);
    // Destroyed before the wrapper, on every way out of here.
    struct Release {
        ~Release() { stop().released(); }
    } release;
    // Why it did not start is in the host log and the bug alerts, both echoed to stderr.
    if (!client.isLDClientReady()) {
        say("the flag client did not start");
        return kExitFailed;
    }
    std::uint32_t wait = options.waitMillis;
    if (options.outageSeconds > 0 || options.outageAttempts > 0)
        wait = std::max<std::uint32_t>(wait, (options.outageSeconds + 60) * 1000u);
    bool initialized = true;
    if (options.offline) {
        say("offline: flags read their defaults");
    } else if (!client.waitForInitialization(wait)) {
        initialized = false;
        say("the client started but did not initialize: flags read their defaults");
    }

    auto userName = [](const std::string& key) { return key.empty() ? "(anonymous)" : key; };
    int status = initialized ? kExitOk : kExitNotInitialized;
    if (options.command == "watch" && initialized)
        return watch(client, options, flags);
    if (options.command == "switch-user") {
        printTable(client, options, userName(options.userKey), flags);
        if (!client.resetNewUserContext(options.switchTo, options.switchAttributes))
            return kExitFailed;
        // In-process the new user's values are there at once; over the network they come with
        // a fetch of their own.
        if (initialized && !ldstandin::waitForCurrentUserValues(ldstandin::lastClient(),
                                                                std::chrono::milliseconds(wait)))
            say("the new user's values did not arrive: the table may show the first user's");
        if (!options.jsonLines)
            stop().output([] { std::cout << "\n"; });
        printTable(client, options, userName(options.switchTo), flags);
    } else {
        printTable(client, options, "", flags);
    }
    stop().close(client);
    return status;
}

void usageError(const std::string& message) {
    errorLine("qo-flags: " + message);
    errorLine("Try 'qo-flags --help' for more information.");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& error) {
        usageError(error.message);
        return kExitUsage;
    }
    if (options.help) {
        std::cout << kUsage;
        return kExitOk;
    }
    return run(options);
}
