#include "Cors.h"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/field.hpp>

namespace flagservice {

namespace http = boost::beast::http;

namespace {

// Long enough for a browser's cache to spare a page a preflight before each poll.
constexpr const char* kMaxAgeSeconds = "600";

std::string_view field(const CorsPolicy::Request& request, http::field name) {
    auto value = request[name];
    return {value.data(), value.size()};
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool validCorsOrigin(std::string_view text) {
    if (text == "*")
        return true;
    std::string lower = lowercase(text);
    std::string_view rest = lower;
    if (rest.substr(0, 7) == "http://")
        rest.remove_prefix(7);
    else if (rest.substr(0, 8) == "https://")
        rest.remove_prefix(8);
    else
        return false;
    if (rest.empty())
        return false;
    // A host name, an IPv4 address or a bracketed IPv6 one, and a port: nothing a browser would
    // not send in Origin, so that a typo does not silently match nothing.
    return std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

CorsPolicy::CorsPolicy(std::vector<std::string> origins) {
    for (std::string& origin : origins) {
        if (origin == "*")
            any_ = true;
        // Browsers send scheme and host in lower case.
        origins_.push_back(lowercase(origin));
    }
}

std::string CorsPolicy::allowedOrigin(const Request& request) const {
    std::string_view origin = field(request, http::field::origin);
    if (!enabled() || origin.empty())
        return {};
    if (any_)
        return "*";
    if (std::find(origins_.begin(), origins_.end(), lowercase(origin)) == origins_.end())
        return {};
    return std::string(origin);
}

bool CorsPolicy::isPreflight(const Request& request) const {
    return request.method() == http::verb::options &&
           !field(request, http::field::access_control_request_method).empty() &&
           !allowedOrigin(request).empty();
}

void CorsPolicy::preflight(Response& response) const {
    response.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    response.set(http::field::access_control_allow_headers,
                 "Authorization, X-API-Key, Content-Type, If-None-Match");
    response.set(http::field::access_control_max_age, kMaxAgeSeconds);
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
    if (!enabled())
        return;
    // A cache between the page and the service must not hand one origin's answer to another.
    if (!any_)
        response.set(http::field::vary, "Origin");
    std::string allowed = allowedOrigin(request);
    if (allowed.empty())
        return;
    response.set(http::field::access_control_allow_origin, allowed);
    // A poller needs the tag for If-None-Match, and a page told to wait needs Retry-After.
    response.set(http::field::access_control_expose_headers, "ETag, Retry-After");
}

}  // namespace flagservice
