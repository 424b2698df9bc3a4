#pragma once

// Who may call what: the admin API answers loopback peers only, and the OFREP and stream
// endpoints the holders of a client key, read from the command line or from key files.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace flagservice {

// Whether a peer address (as text, IPv4, IPv6 or IPv4-mapped IPv6) is on the loopback network.
bool isLoopback(const std::string& address);

// The client keys that are accepted as bearer tokens. Holds only their digests, and compares in
// constant time, so that neither memory dumps nor response timing give a key away.
class ClientKeys {
public:
    explicit ClientKeys(const std::vector<std::string>& keys);
    // True when no keys were configured: every request is accepted, with any key or none.
    bool acceptsAll() const { return digests_.empty(); }
    // Whether an Authorization header value carries one of the keys as "Bearer KEY".
    bool accepts(std::string_view authorization) const;
    // Whether an X-API-Key header value is one of the keys.
    bool acceptsApiKey(std::string_view apiKey) const;

private:
    using Digest = std::array<unsigned char, 32>;
    static Digest digest(std::string_view text);
    bool known(std::string_view token) const;
    std::vector<Digest> digests_;
};

// Adds the keys of every file of `options.clientKeyFiles` to `options.clientKeys`. False, with
// `error` naming the file (never what it holds), when one cannot be read or holds no key.
bool readClientKeyFiles(Options& options, std::string& error);

// Overwrites and drops the keys in `options`, once their digests are made: a key kept in the clear
// for the whole run would be in every core dump.
void forgetClientKeys(Options& options);

}  // namespace flagservice
