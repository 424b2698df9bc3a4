#include "EntityTag.h"

#include <openssl/evp.h>

#include <cstdio>

#include "HeaderValue.h"

namespace flagservice {

std::string entityTag(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr);
    // Half of SHA-256 keeps tags short and still makes a collision between two states of a
    // local service's data unthinkable.
    std::string tag = "\"";
    char hex[3];
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        tag += hex;
    }
    tag += '"';
    return tag;
}

bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag) {
    std::string_view bare = tag;
    if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
        bare = bare.substr(1, bare.size() - 2);
    while (!ifNoneMatch.empty()) {
        std::size_t comma = ifNoneMatch.find(',');
        std::string_view candidate = trimOptionalWhitespace(ifNoneMatch.substr(0, comma));
        ifNoneMatch =
            comma == std::string_view::npos ? std::string_view{} : ifNoneMatch.substr(comma + 1);
        if (candidate == "*")
            return true;
        if (candidate.substr(0, 2) == "W/")
            candidate.remove_prefix(2);
        // Some clients strip the quotes when they store a tag; they still mean the same one.
        if (candidate.size() >= 2 && candidate.front() == '"' && candidate.back() == '"')
            candidate = candidate.substr(1, candidate.size() - 2);
        if (!candidate.empty() && candidate == bare)
            return true;
    }
    return false;
}

}  // namespace flagservice
