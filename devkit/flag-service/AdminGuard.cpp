#include "AdminGuard.h"

#include <string_view>

#include "Access.h"

namespace flagservice {

namespace {

std::string_view text(boost::beast::string_view value) {
    return {value.data(), value.size()};
}

// The host of a Host header or of an origin's authority, without its port: "127.0.0.1",
// "localhost" or "[::1]" for the service's own (any port, so that an ssh forward serves too).
bool loopbackHost(std::string_view authority) {
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        host = host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "localhost" || isLoopback(std::string(host));
}

// Browsers send Origin with every request a page makes but a same-origin GET; the console's own
// carry the origin it was loaded from, which is the one the Host header names.
bool ownOrigin(std::string_view origin, std::string_view host) {
    for (std::string_view scheme : {"http://", "https://"})
        if (origin.substr(0, scheme.size()) == scheme)
            return origin.substr(scheme.size()) == host;
    return false;
}

Action forbidden(unsigned version, const char* why) {
    return reply(version, 403, {{"errorDetails", why}});
}

}  // namespace

std::optional<Action> adminRefusal(const Request& request, const std::string& peerAddress) {
    unsigned version = request.version();
    if (!isLoopback(peerAddress))
        return forbidden(version, "the admin API answers loopback peers only");
    // A client without a Host header is no browser: HTTP/1.0 by hand, or a test.
    std::string_view host = text(request[http::field::host]);
    if (request.count(http::field::host) > 0 && !loopbackHost(host))
        return forbidden(version, "the admin API answers requests for 127.0.0.1 or localhost only");
    if (request.count(http::field::origin) > 0 &&
        !ownOrigin(text(request[http::field::origin]), host))
        return forbidden(version, "the admin API answers pages of its own origin only");
    return std::nullopt;
}

}  // namespace flagservice
