/*
 * Runs the qo-flags program as a child process and supplies it with flag data for tests. QoFlags
 * and runQoFlags put the program's path before the arguments and apply one shared patience to the
 * waits. FlagSource hides the transport: in process it edits its own copy of the sample file,
 * while over the network it starts a service and changes flags by admin requests. Whether service_
 * is set decides between the two in its methods, and args() gives the command line that matches.
 */
#include "support/QoFlags.h"

#include <chrono>
#include <utility>

#include "support/HttpClient.h"

namespace qotest {

namespace {

// Generous: only a hung program ever makes a wait run this long.
constexpr auto kPatience = std::chrono::seconds(60);

// Read by the stand-in in the program; a test that means one sets it.
const std::vector<std::string> kStandinVariables = {"LDSTANDIN_TRUST_FILE", "LDSTANDIN_SERVICE_URL",
                                                    "LDSTANDIN_FLAG_DATA"};

std::vector<std::string> withProgram(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qoFlagsProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

// The path is fixed when the tests are compiled; without the macro it is empty, which missingFor
// turns into a reason to skip.
std::string qoFlagsProgram() {
#ifdef QO_FLAGS_PROGRAM
    return QO_FLAGS_PROGRAM;
#else
    return "";
#endif
}

std::string qoFlagsExamples() {
#ifdef QO_FLAGS_EXAMPLES_DIR
    return QO_FLAGS_EXAMPLES_DIR;
#else
    return "";
#endif
}

QoFlags::QoFlags(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment)
    : ChildProcess(withProgram(args), environment, kStandinVariables) {}

bool QoFlags::waitFor(const std::string& text, bool onStderr, std::size_t count) {
    // The base class must be named, since this method hides the one it calls.
    return ChildProcess::waitFor(text, onStderr, kPatience, count);
}

int QoFlags::finish() {
    // The patience counts from this call, not from the start of the program.
    return reap(std::chrono::steady_clock::now() + kPatience);
}

ProgramRun runQoFlags(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment) {
    return ChildProcess::run(withProgram(args), kPatience, environment, kStandinVariables);
}

const char* transportName(Transport transport) {
    return transport == Transport::InProcess ? "InProcess" : "Network";
}

// GoogleTest finds this by its name in the enum's own namespace and uses it to print a Transport.
void PrintTo(Transport transport, std::ostream* os) {
    *os << transportName(transport);
}

std::string missingFor(Transport transport) {
    // Checked first, because both transports need the program.
    if (qoFlagsProgram().empty())
        return "the host program is not built";
    if (transport == Transport::Network && flagServiceProgram().empty())
        return "the flag service is not built";
    return "";
}

FlagSource::FlagSource(Transport transport, Key key, FlagService::Config service)
    : transport_(transport), key_(key), sample_(qoFlagsExamples() + "/flags.json") {
    // Copied for both transports, so that no change ever touches the sample itself.
    data_ = dir_.write("flags.json", readFile(sample_));
    if (transport_ == Transport::InProcess)
        return;
    // Overrides any data file named in the caller's configuration; the refused key likewise sets
    // the list of client keys to a single one.
    service.data(data_);
    if (key_ == Key::Refused)
        service.clientKeys({"only-this-key"});
    service_ = std::make_unique<FlagService>(service);
}

// In process there is nothing to start, so the source is ready at once.
bool FlagSource::ready() const {
    return !service_ || service_->running();
}

std::string FlagSource::problem() const {
    return service_ ? service_->firstLine() + service_->log() : "";
}

std::vector<std::string> FlagSource::args(const std::vector<std::string>& rest) const {
    std::vector<std::string> args;
    if (service_) {
        args = {"--data", sample_, "--service", service_->url()};
    } else {
        args = {"--data", data_};
        // In process the refusal has to be asked for on the command line; over the network the
        // service's own key list brings it about.
        if (key_ == Key::Refused)
            args.insert(args.end(), {"--outage", "3600", "--outage-kind", "401"});
    }
    // The caller's arguments come last, after those that choose the source.
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

bool FlagSource::set(const std::string& key, const nlohmann::json& value) {
    // Any status but 200 counts as a change that did not take, 0 for no answer included.
    if (service_)
        return admin("PUT", "/admin/flags/" + key, value.dump()) == 200;
    return rewrite(key, &value);
}

bool FlagSource::remove(const std::string& key) {
    if (service_)
        return admin("DELETE", "/admin/flags/" + key) == 200;
    // A null pointer means delete. Setting a flag to JSON null is different: set() then passes a
    // pointer to a null value.
    return rewrite(key, nullptr);
}

long FlagSource::admin(const std::string& method, const std::string& path,
                       const std::string& body) const {
    if (!service_)
        return -1;
    HttpRequest request;
    request.method = method;
    request.url = service_->url() + path;
    request.body = body;
    request.headers = {"Content-Type: application/json"};
    request.timeoutMillis = 10000;
    return httpRequest(request).status;
}

// The whole file is replaced at once, as an editor saves it, so that the service never reads half
// of it.
bool FlagSource::rewrite(const std::string& key, const nlohmann::json* value) {
    // With exceptions off, text that is not JSON gives a discarded value, which fails the object
    // check below, and the file is left as it is.
    nlohmann::json data = nlohmann::json::parse(readFile(data_), nullptr, false);
    if (!data.is_object() || !data.contains("flags"))
        return false;
    // The flag's whole entry is replaced, or made if absent: setting "beta" to true leaves
    // {"value": true}, without any rules it had. Deleting an unknown key returns false before
    // anything is written.
    if (value)
        data["flags"][key] = {{"value", *value}};
    else if (data["flags"].erase(key) == 0)
        return false;
    dir_.replace("flags.json", data.dump(2));
    return true;
}

}  // namespace qotest
