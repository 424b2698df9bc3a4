// Fuzzes the flag service's request handling apart from its sockets: the input is read as an HTTP
// request by Beast's parser with the service's own limits, then routed through its endpoints for a
// loopback and a non-loopback peer, by a service that takes any client key and by one that takes
// only its own, and as a connection taken beyond the service's capacity.
//
// Whatever comes, nothing may crash, every answer that says it is JSON must be JSON, and a peer
// that is not on the loopback network never gets a 2xx from the admin API.
//
// Input: the request's bytes, as a client would send them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "Endpoints.h"
#include "FlagStore.h"
#include "FuzzSupport.h"
#include "RequestTarget.h"

namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// The key the keyed service takes; the seeds send it.
constexpr const char* kClientKey = "fuzz-client-key";

const json& flagData() {
    static const json data = json::parse(R"({
      "tabs": {"value": 8, "targets": {"alice": 12}},
      "banner": {"variants": {"a": "hi", "b": {"text": "hello"}}, "defaultVariant": "a",
                 "rules": [{"attribute": "country", "op": "in", "values": ["DE"], "variant": "b"}],
                 "metadata": {"owner": "web"}},
      "off": {"disabled": true, "value": 1}
    })");
    return data;
}

void check(flagservice::Endpoints& endpoints, const flagservice::Request& request,
           const std::string& peer, bool overCapacity) {
    flagservice::Action action = overCapacity ? endpoints.routeOverCapacity(request, peer)
                                              : endpoints.route(request, peer, 1);
    if (action.kind != flagservice::Action::Kind::Reply)
        return;
    const flagservice::Response& response = action.response;
    auto type = response[http::field::content_type];
    if (type.substr(0, 16) == "application/json")
        QOFUZZ_CHECK(json::accept(response.body()),
                     "an answer that says it is JSON is not: " + response.body());
    auto target = request.target();
    auto path = flagservice::splitTarget(std::string_view(target.data(), target.size())).path;
    const bool admin = path.substr(0, 7) == "/admin/";
    if (admin && !flagservice::isLoopback(peer))
        QOFUZZ_CHECK(response.result_int() < 200 || response.result_int() >= 300,
                     "the admin API answered " + std::to_string(response.result_int()) +
                         " to a peer off the loopback network");
}

}  // namespace

using flagservice::Endpoints;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(flagservice::kMaxBodyBytes);
    parser.header_limit(flagservice::kMaxHeaderBytes);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
    (void)used;
    if (!ec && !parser.is_done())
        parser.put_eof(ec);
    if (ec || !parser.is_done())
        return 0;
    const flagservice::Request request = parser.release();

    for (bool keyed : {false, true}) {
        // Each input from a service of its own: a staged outage or a changed flag is the input's.
        flagservice::FlagStore store(flagData());
        flagservice::Options options;
        if (keyed)
            options.clientKeys = {kClientKey};
        Endpoints endpoints(options, store);
        for (const char* peer : {"127.0.0.1", "::1", "192.0.2.7", "2001:db8::7"})
            for (bool overCapacity : {false, true})
                check(endpoints, request, peer, overCapacity);
    }
    return 0;
}
