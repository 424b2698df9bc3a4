#include "Options.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace flagservice {

namespace {

bool readInt(const std::string& text, long low, long high, int& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

// All of a file, read with plain reads so that a pipe (`--client-key-file <(...)`) serves as well
// as a file; false with errno set. The bytes are keys: no memory freed here still holds them.
bool readSecretFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.reserve(4096);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        std::size_t need = out.size() + static_cast<std::size_t>(got);
        if (need > out.capacity()) {
            // A string that grows by itself frees its old bytes as they are.
            std::string larger;
            larger.reserve(2 * need);
            larger.append(out);
            OPENSSL_cleanse(out.data(), out.size());
            out.swap(larger);
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    int saved = errno;
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    errno = saved;
    return got == 0;
}

// The keys of a key file: one a line, blanks (and the \r of a CRLF file) around it dropped; blank
// lines and lines whose first non-blank is '#' hold none.
void addKeys(std::string_view text, std::vector<std::string>& keys) {
    constexpr std::string_view kBlanks = " \t\r";
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t first = line.find_first_not_of(kBlanks);
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        keys.emplace_back(line.substr(first, line.find_last_not_of(kBlanks) + 1 - first));
    }
}

}  // namespace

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

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (name.rfind("--", 0) == 0) {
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
        bool known = name == "--data" || name == "--port" || name == "--client-key" ||
                     name == "--client-key-file" || name == "--tls-cert" || name == "--tls-key" ||
                     name == "--heartbeat-ms" || name == "--threads";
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
    if (options.help)
        return options;
    if (options.dataFile.empty()) {
        error = "--data FILE is required";
        return std::nullopt;
    }
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return std::nullopt;
    }
    return options;
}

bool readClientKeyFiles(Options& options, std::string& error) {
    for (const std::string& path : options.clientKeyFiles) {
        std::string text;
        if (!readSecretFile(path, text)) {
            error = "cannot read the client key file " + path + ": " + std::strerror(errno);
            return false;
        }
        std::size_t before = options.clientKeys.size();
        addKeys(text, options.clientKeys);
        OPENSSL_cleanse(text.data(), text.size());
        if (options.clientKeys.size() == before) {
            error = "the client key file " + path + " holds no key";
            return false;
        }
    }
    return true;
}

void forgetClientKeys(Options& options) {
    for (std::string& key : options.clientKeys)
        OPENSSL_cleanse(key.data(), key.size());
    options.clientKeys.clear();
}

}  // namespace flagservice
