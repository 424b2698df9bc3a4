#pragma once

// qo-flag-service in a child process, for the benchmarks that measure it or a client of it, and a
// kept-alive requester to it. Unlike the tests' FlagService, no thread of ours reads the
// service's stderr while it runs: its line per request goes to a file or nowhere, so that the log
// costs this process nothing during a figure.

#include <curl/curl.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qobench {

class ServiceProcess {
public:
    struct Options {
        std::string data;               // the text of its data file
        std::vector<std::string> args;  // after --data and --port
        bool keepLog = false;           // stderr to logFile(); otherwise nowhere
    };

    // Starts the service on a free loopback port, with its data file in a folder of its own, and
    // waits (bounded) for the line that names its URL. Check error().
    explicit ServiceProcess(const Options& options);
    // Stops the service and removes its folder, with whatever else was put there.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // "" when it started; otherwise why not, for SkipWithError.
    const std::string& error() const { return m_error; }
    // "http://127.0.0.1:PORT" or "https://..."; "" when it did not start.
    const std::string& url() const { return m_url; }
    pid_t pid() const { return m_pid; }
    // Its folder, where a benchmark may keep files of its own until the service stops.
    const std::string& folder() const { return m_folder; }
    // Its stderr, one line per request; "" unless asked for.
    const std::string& logFile() const { return m_logFile; }

    // Ends the service with SIGTERM and reaps it. Later calls do nothing.
    void stop();

private:
    pid_t m_pid = -1;
    std::string m_folder;
    std::string m_logFile;
    std::string m_url;
    std::string m_error;
};

// One kind of request on a kept-alive connection, made over and over as a client makes it. The
// body is sent as JSON; the answer's body is dropped.
class Requester {
public:
    explicit Requester(const std::string& url, const std::string& method = "POST",
                       const std::vector<std::string>& headers = {});
    ~Requester();
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    // The body of every request from now on, copied.
    void setBody(const std::string& body);
    // One request: the status of the answer, or 0 when none came.
    long perform();
    long send(const std::string& body) {
        setBody(body);
        return perform();
    }

    // For what only one benchmark needs: a multi handle, a header callback.
    CURL* handle() { return m_curl; }

private:
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    std::string m_body;
};

}  // namespace qobench
