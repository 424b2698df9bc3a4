#include "EntityTag.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "HeaderValue.h"
#include "Hex.h"
#include "flagdata/Json.h"

namespace flagservice {

namespace {

// Half of SHA-256 keeps tags short and still makes a collision between two states of a local
// service's data unthinkable.
constexpr unsigned int kTagBytes = 16;

std::string quotedHex(const unsigned char* digest, unsigned int length) {
    return '"' + lowerHex(digest, std::min(kTagBytes, length)) + '"';
}

// Each part with its length in front, so that no two lists of parts give the same bytes.
void addPart(EVP_MD_CTX* context, std::string_view part) {
    const std::uint64_t length = part.size();
    EVP_DigestUpdate(context, &length, sizeof length);
    EVP_DigestUpdate(context, part.data(), part.size());
}

}  // namespace

std::string entityTag(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr);
    return quotedHex(digest, length);
}

std::string answerTag(std::string_view seed, const flagdata::User& user) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    addPart(context.get(), seed);
    addPart(context.get(), user.key);
    addPart(context.get(), user.email);
    addPart(context.get(), user.country);
    addPart(context.get(), user.anonymous ? "1" : "0");
    // nlohmann's objects keep their members sorted, so its text is the same for the same
    // attributes however the request ordered them.
    addPart(context.get(),
            user.custom.is_object() ? flagdata::dumpJson(user.custom) : std::string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return quotedHex(digest, length);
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
