/*
 * Turns the command line into an Options value, or into one line that says what is wrong with it.
 * parseOptions walks the arguments once, splits name from value, and checks a value before storing
 * it where a rule applies, with readInt for the numbers. Rules that concern the whole set, such as
 * the required data file and the pairing of the TLS options, wait until after the loop, since
 * options may come in any order. No file is opened here, so a name that leads nowhere passes.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>

#include "Cors.h"

namespace flagservice {

namespace {

// Reads a whole decimal number from low to high, both included. `out` is written only on success,
// so a refused value leaves the default in place.
bool readInt(const std::string& text, long low, long high, int& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so an old error left there would
    // refuse a good number.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // For "80x" strtol stops at the x, so *end is not the terminator and the text is refused. The
    // range check comes before the cast, which could otherwise cut a long down to an int that
    // looks valid.
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

// The defaults quoted here (0, 5000, 4) are written by hand and must follow those in Options.
const char* usage() {
    return "usage: qo-flag-service --data FILE [options]\n"
           "\n"
           "Serves the flags of FILE over OFREP on 127.0.0.1, pushes each change of the data to\n"
           "change-stream clients, and takes changes and staged outages through an admin API\n"
           "that answers loopback peers only.\n"
           "\n"
           "  --data FILE          the flag data (a JSON object with a \"flags\" object); edits "
           "of\n"
           "                       the file are served as soon as they are saved\n"
           "  --port N             the port on 127.0.0.1 (default 0: a free port)\n"
           "  --client-key KEY     a key accepted as \"Authorization: Bearer KEY\"; repeatable\n"
           "  --client-key-file FILE\n"
           "                       the keys of FILE, one a line (blank lines and lines starting\n"
           "                       with # hold none), accepted the same way; repeatable, and adds\n"
           "                       to --client-key. Preferred: any user of the machine can read a\n"
           "                       command line (ps), while FILE can be the service user's alone.\n"
           "                       Without any key, every request is accepted, with any key or "
           "none\n"
           "  --tls-cert FILE      serve HTTPS with this PEM certificate (chain) ...\n"
           "  --tls-key FILE       ... and this PEM private key; both or neither\n"
           "  --cors-origin ORIGIN a web page of ORIGIN (\"http://host:port\", or * for any) may\n"
           "                       call the OFREP endpoints and open the change stream from a\n"
           "                       browser; repeatable. Never the admin API\n"
           "  --heartbeat-ms MS    comment lines on idle change streams every MS (default 5000)\n"
           "  --threads N          threads serving connections (default 4)\n"
           "  --help               this text\n"
           "\n"
           "The first line on stdout is \"listening on http://127.0.0.1:PORT\" (https:// with "
           "TLS).\n"
           "stderr has one line per request. SIGINT or SIGTERM ends the streams and the program.\n"
           "Exit status: 0 after a signal, 1 when it cannot serve (port taken, data or\n"
           "certificate unreadable or invalid, a key file unreadable or without a key), 2 on a\n"
           "usage error.\n";
}

// Stops at the first bad argument with `error` set. A repeated option with a single value keeps
// the last one, while keys, key files and origins add up.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (name.rfind("--", 0) == 0) {
            // Splits at the first equals sign only, so "--client-key=ab=" gives the name
            // --client-key and the value "ab=".
            std::size_t equals = name.find('=');
            if (equals != std::string::npos) {
                inlineValue = name.substr(equals + 1);
                name.resize(equals);
            }
        }
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        // The name is checked before a value is taken, so a mistyped last option is called unknown
        // rather than short of a value. An option added to the chain below must be listed here as
        // well.
        bool known = name == "--data" || name == "--port" || name == "--client-key" ||
                     name == "--client-key-file" || name == "--tls-cert" || name == "--tls-key" ||
                     name == "--heartbeat-ms" || name == "--threads" || name == "--cors-origin";
        if (!known) {
            // The text of an unknown argument is not repeated: it may be a mistyped key.
            error = name.rfind("--", 0) == 0 ? "unknown option " + name
                                             : "unexpected argument #" + std::to_string(i + 1);
            return std::nullopt;
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like, and the ++i keeps the loop from
            // reading it again as an option: "--data --port" names a file called --port.
            value = args[++i];
        } else {
            error = name + " needs a value";
            return std::nullopt;
        }
        if (name == "--data") {
            options.dataFile = value;
        } else if (name == "--port") {
            if (!readInt(value, 0, 65535, options.port)) {
                error = "--port takes a number from 0 to 65535";
                return std::nullopt;
            }
        } else if (name == "--client-key") {
            if (value.empty()) {
                error = "--client-key takes a non-empty key";
                return std::nullopt;
            }
            options.clientKeys.push_back(value);
        } else if (name == "--client-key-file") {
            if (value.empty()) {
                error = "--client-key-file takes a file name";
                return std::nullopt;
            }
            options.clientKeyFiles.push_back(value);
        } else if (name == "--cors-origin") {
            if (!validCorsOrigin(value)) {
                error =
                    "--cors-origin takes * or an origin as a browser sends it, "
                    "\"http://host[:port]\" or \"https://host[:port]\"";
                return std::nullopt;
            }
            options.corsOrigins.push_back(value);
        } else if (name == "--tls-cert") {
            options.tlsCert = value;
        } else if (name == "--tls-key") {
            options.tlsKey = value;
        } else if (name == "--heartbeat-ms") {
            if (!readInt(value, 10, 3600000, options.heartbeatMillis)) {
                error = "--heartbeat-ms takes a number of milliseconds from 10 to 3600000";
                return std::nullopt;
            }
        } else if (name == "--threads") {
            if (!readInt(value, 1, 256, options.threads)) {
                error = "--threads takes a number from 1 to 256";
                return std::nullopt;
            }
        }
    }
    // Help needs no --data, so it returns before the checks below; a bad argument anywhere on the
    // line has already failed inside the loop.
    if (options.help)
        return options;
    if (options.dataFile.empty()) {
        error = "--data FILE is required";
        return std::nullopt;
    }
    // The two sides differ only when exactly one is empty; giving neither is allowed.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return std::nullopt;
    }
    return options;
}

}  // namespace flagservice
