#pragma once

// Reads a server-sent event stream as it arrives, in pieces of any size: lines ended by CR, LF or
// CRLF, comments, the event, data and id fields, and an event for each blank line. The pieces are
// not kept beyond the current line and the current event's data, and both are bounded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ofrep {

struct StreamEvent {
    std::string type;  // "message" unless the event named another
    std::string data;  // the data lines joined by LF
    std::string id;    // the last event id so far, as the stream set it
};

class EventStreamReader {
public:
    // A line or an event's data longer than `limit` bytes ends the stream as unreadable.
    explicit EventStreamReader(std::size_t limit) : limit_(limit) {}

    // Reads the next piece and appends the events it completed to `events`. False once the stream
    // broke a limit; it reads nothing more then.
    bool read(std::string_view piece, std::vector<StreamEvent>& events);

    // The id of the last event, for a reconnect to resume from.
    const std::string& lastEventId() const { return lastEventId_; }
    // The comment lines read so far: a service's heartbeats, which tell how long it may be quiet.
    std::size_t comments() const { return comments_; }

private:
    bool scan(std::string_view piece, std::vector<StreamEvent>& events);
    void takeLine(std::vector<StreamEvent>& events);

    const std::size_t limit_;
    bool broken_ = false;
    bool started_ = false;  // past the optional byte order mark
    std::string head_;      // what came of the mark so far
    bool afterCr_ = false;  // the last piece ended in CR: an LF first in this one is its pair
    std::string line_;
    std::string type_;
    std::string data_;
    bool hasData_ = false;
    std::string lastEventId_;
    std::size_t comments_ = 0;
};

}  // namespace ofrep
