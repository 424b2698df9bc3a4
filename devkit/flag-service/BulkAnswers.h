#pragma once

// What the service keeps so that a bulk evaluation asked again costs little: what every thread
// shares of the current data version, and each thread's own answers to the request bodies it
// has seen at that version. An answer is a function of the data, the body and the stream it names
// (its path, version and token) alone, so one composed for them serves every later request with
// the same body and stream until the data changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "FlagStore.h"

namespace flagservice {

// One data version as the endpoints and the streams serve it, made once by the first thread
// that needs it and then shared, read-only, by all.
struct Published {
    FlagStore::Snapshot data;
    std::string tagSeed;  // the digest of the data and its version
    // The change stream's event for this version as one chunk of the stream's body, framing
    // included: the same bytes for every stream, written from here without a copy.
    std::string eventChunk;
};

std::shared_ptr<const Published> publish(FlagStore::Snapshot data);
// `text` as one chunk of a chunked body, its size line and end included.
std::string asChunk(const std::string& text);

// An answer composed once and sent as often as it is asked for.
struct PreparedAnswer {
    boost::beast::http::response<boost::beast::http::string_body> response;  // as composed
    // Its bytes on the wire, status line and header included, for an HTTP/1.1 request whose
    // connection stays open: written as they are, with nothing composed or allocated.
    std::string keptAlive;
};

// `response`, for HTTP/1.1 and as the answer to a request that keeps its connection.
std::shared_ptr<const PreparedAnswer> prepare(
    boost::beast::http::response<boost::beast::http::string_body> response);

// One thread's answers at one data version, a few hundred request bodies at most: a body's slot
// is fixed by its hash, and a body that meets another in its slot takes the slot over.
class AnswerCache {
public:
    // Larger bodies are answered without being kept.
    static constexpr std::size_t kMaxBody = 4096;

    struct Entry {
        std::string body;
        std::string stream;
        std::string tag;
        std::shared_ptr<const PreparedAnswer> full;         // made when first asked for
        std::shared_ptr<const PreparedAnswer> notModified;  // the same
    };

    // The entry for exactly `body` and `stream`, or null.
    Entry* find(std::string_view body, std::string_view stream);
    // The slot for `body`, emptied and given to it and `stream` with their tag.
    Entry& take(std::string_view body, std::string_view stream, std::string tag);
    void clear();

private:
    static constexpr std::size_t kSlots = 256;
    static std::size_t slotOf(std::string_view body);

    std::array<Entry, kSlots> entries_;
};

}  // namespace flagservice
