/*
 * Builds the bytes that bulk answers and change streams send again and again, and keeps one
 * thread's answers by request body. A caller looks up with find(), and on a miss claims the slot
 * with take() and fills in the answers it needs. The cache has no lock and does not check data
 * versions, so clear() must run when the data changes.
 */
#include "BulkAnswers.h"

#include <functional>
#include <sstream>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/write.hpp>

#include "ofrep/ChangeEvent.h"

namespace flagservice {

namespace http = boost::beast::http;

std::shared_ptr<const Published> publish(FlagStore::Snapshot data) {
    auto published = std::make_shared<Published>();
    // The NUL keeps digest and version apart: "ab" with 12 and "ab1" with 2 give different seeds.
    published->tagSeed = *data.digest + '\0' + std::to_string(data.version);
    published->eventChunk = asChunk(ofrep::refetchEvent(data.version, data.modified));
    // Moved last, since the lines above still read from it.
    published->data = std::move(data);
    return published;
}

std::string asChunk(const std::string& text) {
    return boost::beast::buffers_to_string(http::make_chunk(boost::asio::buffer(text)));
}

std::shared_ptr<const PreparedAnswer> prepare(http::response<http::string_body> response) {
    auto prepared = std::make_shared<PreparedAnswer>();
    response.version(11);
    response.keep_alive(true);
    response.prepare_payload();
    // The serializer that would write it, into a string once.
    std::ostringstream wire;
    wire << response;
    prepared->keptAlive = std::move(wire).str();
    prepared->response = std::move(response);
    return prepared;
}

std::size_t AnswerCache::slotOf(std::string_view body) {
    return std::hash<std::string_view>{}(body) % kSlots;
}

AnswerCache::Entry* AnswerCache::find(std::string_view body, std::string_view stream) {
    Entry& entry = entries_[slotOf(body)];
    // An empty tag marks an unused slot, which would otherwise match an empty body and stream.
    return !entry.tag.empty() && entry.body == body && entry.stream == stream ? &entry : nullptr;
}

AnswerCache::Entry& AnswerCache::take(std::string_view body, std::string_view stream,
                                      std::string tag) {
    Entry& entry = entries_[slotOf(body)];
    entry = Entry{std::string(body), std::string(stream), std::move(tag), nullptr, nullptr};
    return entry;
}

void AnswerCache::clear() {
    for (Entry& entry : entries_)
        entry = Entry{};
}

}  // namespace flagservice
