#pragma once

// Which web pages may call the OFREP endpoints from a browser, and the headers that tell the
// browser so. Off unless origins are configured; the admin API never takes part (the service only
// asks this for the OFREP routes), so that no page can drive it cross-origin.

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace flagservice {

class CorsPolicy {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // `origins` as given with --cors-origin: "scheme://host[:port]" each, or "*" for any.
    explicit CorsPolicy(std::vector<std::string> origins);

    bool enabled() const { return !origins_.empty(); }
    // Whether `request` is a preflight the policy answers: an OPTIONS with an allowed Origin and
    // an Access-Control-Request-Method.
    bool isPreflight(const Request& request) const;
    // Adds to the 204 that answers a preflight what the browser asked.
    void preflight(Response& response) const;
    // Adds what a page needs to read `response` to `request` from its origin; nothing for an
    // origin that is not allowed, or when the policy is off.
    void decorate(const Request& request, Response& response) const;

private:
    // The Access-Control-Allow-Origin for `request`; empty when its origin is not allowed.
    std::string allowedOrigin(const Request& request) const;

    std::vector<std::string> origins_;
    bool any_ = false;
};

// Whether `text` can be given as a --cors-origin: "*", or "http(s)://host[:port]" without a path,
// as browsers send it in Origin.
bool validCorsOrigin(std::string_view text);

}  // namespace flagservice
