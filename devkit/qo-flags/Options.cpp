/*
 * Turns the command line and two environment variables into an Options value, or throws a
 * UsageError with the message to show. The environment is read first, so that options override it;
 * the arguments are then walked once from left to right, and rules that involve several options
 * are checked after the walk, when their order no longer matters. Flag names are split into key
 * and type last, once the command is known. Attribute files are read during the walk, so an
 * unreadable one is reported before a client exists.
 */
#include "Options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Console.h"

namespace qoflags {

namespace {

// The literal needs its own delimiter: the text holds "(absent)", whose closing parenthesis and
// quote would end a plain raw string. The ranges, defaults and outage kinds it states are repeated
// by hand from the parsing below, so a change there needs one here.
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
  A key may hold colons: the part after the last colon is the TYPE only when it is one of the
  five names, so "a:b" is the key a:b, and "a:b:int" the key a:b read as int. In the table, a
  tab, newline or carriage return in a key or value is shown as \t, \n or \r, any other control
  character as \u00XX; a json value is shown as JSON text ("Welcome", not Welcome).

options:
  --data FILE                   flag data (default: $LDSTANDIN_FLAG_DATA, else the sample data);
                                checked before the client starts. With --service it is not
                                served: it only names the flags (and their types) for a command
                                that names none
  --service URL                 read the flags from the OFREP flag service at URL (http:// or
                                https://, the base before /ofrep, such as
                                http://127.0.0.1:8080; default:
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
                                constructed: 1000 to 3600000 (default: 10000), as the library
                                waits at least 1000 ms. The constructor itself already waits
                                up to 10 s inside the SDK's start, so a client that does not
                                initialize is given up to 10 s + MS; one that initializes ends
                                both waits at once. With an outage, MS is at least the outage
                                plus 60 s.
  --json                        print JSON lines instead of a table
  --outage SECONDS              the flag service is down for SECONDS from the start
  --outage-attempts N           the flag service is down from the start until the SDK has
                                tried N times to reach it
  --outage-kind KIND            how it is down: 503 (default), unreachable, or 401 (the key is
                                refused: the SDK gives up and the client never initializes);
                                with --outage or --outage-attempts only.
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

// A stream reads a directory, or a file whose reads fail, as an empty document; read errors are
// only seen on the reads themselves.
std::string readFile(const std::string& path) {
    // Builds the error without throwing it, so that the throw stands at the place that failed.
    // With an error of 0 the message names the path alone.
    const auto refused = [&path](int error) {
        return UsageError{"cannot read " + path +
                          (error != 0 ? std::string(": ") + std::strerror(error) : "")};
    };
    // Cleared so that a failure which sets no errno is not explained by a stale one.
    errno = 0;
    // Closes the file on every way out, the throw after a failed read included; the deleter is not
    // called for a null pointer.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
    if (!in)
        throw refused(errno);
    std::string text;
    char buffer[1 << 16];
    std::size_t got = 0;
    // A return of 0 means either the end of the file or a failed read, and only ferror tells them
    // apart. On Linux, for instance, a directory opens for reading and fails here.
    while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
        text.append(buffer, got);
    if (std::ferror(in.get()))
        throw refused(errno);
    return text;
}

// An attribute document given inline, or as @file.
std::string document(const std::string& value) {
    // No JSON text starts with @, so the mark cannot be mistaken for an inline document. An empty
    // value is passed on as it is.
    return !value.empty() && value[0] == '@' ? readFile(value.substr(1)) : value;
}

// Both bounds are inclusive. Text that is not a number and a number out of range end in the same
// message.
long parseNumber(const std::string& option, const std::string& value, long low, long high) {
    std::size_t used = 0;
    long number = 0;
    try {
        // Throws when there are no digits or the number does not fit a long; otherwise `used` is
        // how many characters were read.
        number = std::stol(value, &used);
    } catch (...) {
        used = 0;
    }
    // A number followed by other text is refused: "10s" gives 10 with 2 of 3 characters used.
    if (used == 0 || used != value.size() || number < low || number > high)
        throw UsageError{option + " needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + value + "\""};
    return number;
}

// Keys may hold colons: only a type name after the last one is taken as the type.
Requested parseFlagName(const std::string& name) {
    // Starts as the whole name without a type, and is split only if a type is recognized.
    // "a:b:int" becomes the key a:b read as int; for "a:b" the tail b is no type, so the key stays
    // whole.
    Requested flag{name, std::nullopt};
    std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        flag.type = parseType(name.substr(colon + 1));
        if (flag.type)
            flag.key = name.substr(0, colon);
    }
    // Catches an empty name as well as one that is only a type, such as ":int".
    if (flag.key.empty())
        throw UsageError{"empty flag key in \"" + name + "\""};
    return flag;
}

// The SDK adds the OFREP paths to the base URL itself: a URL that already holds them would be
// answered 404 until the waits ran out.
void checkServiceUrl(const std::string& source, const std::string& url) {
    // A URL without "://" or without anything after the host passes: there is no path to look at.
    const std::size_t hostAt = url.find("://");
    if (hostAt == std::string::npos)
        return;
    // The search starts after the three characters of "://", whose slashes would otherwise be
    // taken for the start of the path.
    std::size_t pathAt = url.find_first_of("/?#", hostAt + 3);
    if (pathAt == std::string::npos)
        return;
    // The path ends before a query or fragment, and is empty when one directly follows the host.
    // With neither, the length runs past the end and substr cuts it to what is there.
    std::string path = url.substr(pathAt, url.find_first_of("?#", pathAt) - pathAt);
    auto endsWith = [&](const std::string& end) {
        return path.size() >= end.size() &&
               path.compare(path.size() - end.size(), end.size(), end) == 0;
    };
    // The slash on both sides makes this match a whole path segment, so "/ofrepository" passes. A
    // path that ends in "/ofrep" has no closing slash and is looked for separately; 6 is the
    // length of that ending.
    std::size_t ofrep = path.find("/ofrep/");
    if (ofrep == std::string::npos && endsWith("/ofrep"))
        ofrep = path.size() - 6;
    if (ofrep == std::string::npos)
        return;
    const std::string base = url.substr(0, pathAt) + path.substr(0, ofrep);
    throw UsageError{source + " takes the service's base URL, without /ofrep: " + base +
                     ", not \"" + url + "\""};
}

}  // namespace

// Expects argc to be at least 1, as the program's name is skipped.
Options parseOptions(int argc, char** argv) {
    Options options;
    if (const char* fromEnvironment = std::getenv("LDSTANDIN_FLAG_DATA"))
        options.dataFile = fromEnvironment;
    // A variable that is set but empty counts as unset.
    if (options.dataFile.empty())
        options.dataFile = QO_FLAGS_SAMPLE_DATA;
    if (const char* fromEnvironment = std::getenv("LDSTANDIN_SERVICE_URL"))
        options.serviceUrl = fromEnvironment;
    // Remembered so that the variable's URL is checked only after the walk, and not at all when
    // --service replaces it.
    bool serviceFromEnvironment = !options.serviceUrl.empty();
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument whatever it looks like, so "--user --json" names a user
        // "--json". It advances the loop's own index, which keeps the value from being read again
        // as an option; `arg` still refers to the option itself.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError{arg + " needs a value"};
            return args[++i];
        };
        // Once there is a command, only arguments that start with "--" are options. Everything
        // else, the empty text and "-h" included, is kept as an argument, and this must be tested
        // first so that the branches below do not take it.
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
            serviceFromEnvironment = false;
            // A search that may only match at position 0 is a test for the beginning of the text.
            if (options.serviceUrl.rfind("http://", 0) != 0 &&
                options.serviceUrl.rfind("https://", 0) != 0)
                throw UsageError{"--service needs an http:// or https:// URL, not \"" +
                                 options.serviceUrl + "\""};
            checkServiceUrl(arg, options.serviceUrl);
        } else if (arg == "--proxy") {
            options.proxy = value();
        } else if (arg == "--no-verify-peer") {
            options.verifyPeer = false;
        } else if (arg == "--wait") {
            // The upper bound fits 32 bits, so the cast loses nothing.
            options.waitMillis =
                static_cast<std::uint32_t>(parseNumber(arg, value(), 1000, 3600000));
        } else if (arg == "--json") {
            options.jsonLines = true;
        } else if (arg == "--outage") {
            // The limit also keeps the wait derived from it small: at most (3600 + 60) * 1000 =
            // 3660000 ms. The lower bound of 1 leaves 0 to mean that no outage was asked for.
            options.outageSeconds = static_cast<int>(parseNumber(arg, value(), 1, 3600));
        } else if (arg == "--outage-attempts") {
            options.outageAttempts = static_cast<int>(parseNumber(arg, value(), 1, 1000000));
        } else if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--outage-kind") {
            std::string kind = value();
            // The kind has a valid default, so the value alone cannot tell whether the option was
            // given; the checks after the walk need to know.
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
            // Reached only while there is no command yet: later plain words are taken by the first
            // branch.
            options.command = arg;
        }
    }
    // Help needs no command and skips the checks below, but an error met during the walk has
    // already been thrown.
    if (options.help)
        return options;
    if (serviceFromEnvironment)
        checkServiceUrl("LDSTANDIN_SERVICE_URL", options.serviceUrl);
    if (options.outageSeconds > 0 && options.outageAttempts > 0)
        throw UsageError{"--outage and --outage-attempts exclude each other"};
    // They would silently do nothing: the network service is not ours to take down.
    if (!options.serviceUrl.empty() &&
        (options.outageSeconds > 0 || options.outageAttempts > 0 || options.outageKindGiven))
        throw UsageError{
            "--outage, --outage-attempts and --outage-kind stage outages of the in-process "
            "service; stage those of a network service through its admin API"};
    if (options.outageKindGiven && options.outageSeconds == 0 && options.outageAttempts == 0)
        throw UsageError{
            "--outage-kind says how the service is down: give --outage or "
            "--outage-attempts as well"};
    if (options.command.empty())
        throw UsageError{"no command given"};
    // This is where unknown commands are stopped: run treats whatever is neither watch nor
    // switch-user as get.
    if (options.command != "get" && options.command != "watch" && options.command != "switch-user")
        throw UsageError{"unknown command " + options.command};
    // Worked on as a copy, so that options.arguments keeps the words as they were given.
    std::vector<std::string> names = options.arguments;
    if (options.command == "switch-user") {
        // Only a missing key is an error; an empty one stands for the anonymous user.
        if (names.empty())
            throw UsageError{"switch-user needs the key of the user to switch to"};
        options.switchTo = names.front();
        names.erase(names.begin());
    }
    // The user key has been removed by now, so it is neither split at a colon nor refused for
    // being empty.
    for (const std::string& name : names)
        options.requested.push_back(parseFlagName(name));
    return options;
}

// The text has static storage: the caller must not free it.
const char* usageText() {
    return kUsage;
}

// Only prints; ending the program and its exit status are left to the caller.
void usageError(const std::string& message) {
    errorLine("qo-flags: " + message);
    errorLine("Try 'qo-flags --help' for more information.");
}

}  // namespace qoflags
