// The event stream's line and field rules.

#include "ofrep/EventStream.h"

namespace ofrep {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// Bytes that match the mark so far wait in head_ across calls; scan gets nothing until the match
// completes or fails.
bool EventStreamReader::read(std::string_view piece, std::vector<StreamEvent>& events) {
    if (broken_)
        return false;
    if (!started_) {
        // A byte order mark may open the stream, and may itself arrive in pieces.
        while (!piece.empty() && head_.size() < kByteOrderMark.size() &&
               kByteOrderMark[head_.size()] == piece[0]) {
            head_.push_back(piece[0]);
            piece.remove_prefix(1);
        }
        if (head_.size() < kByteOrderMark.size() && piece.empty())
            return true;
        started_ = true;
        std::string head;
        head.swap(head_);
        // A partial match was ordinary text after all, so it's scanned ahead of the rest: EF BB
        // followed by "d" puts all three bytes in the first line.
        if (head.size() < kByteOrderMark.size() && !scan(head, events))
            return false;
    }
    return scan(piece, events);
}

bool EventStreamReader::scan(std::string_view piece, std::vector<StreamEvent>& events) {
    // Returning before afterCr_ is cleared keeps a CR and its LF paired even when an empty piece
    // comes between them.
    if (piece.empty())
        return true;
    std::size_t at = 0;
    if (afterCr_ && !piece.empty() && piece[0] == '\n')
        at = 1;
    afterCr_ = false;
    while (at < piece.size()) {
        std::size_t end = piece.find_first_of("\r\n", at);
        std::string_view part =
            piece.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Checked before appending, so line_ never outgrows the limit, however many pieces one
        // line spans.
        if (line_.size() + part.size() > limit_) {
            broken_ = true;
            line_.clear();
            data_.clear();
            return false;
        }
        line_.append(part);
        if (end == std::string_view::npos)
            break;
        if (piece[end] == '\r') {
            if (end + 1 < piece.size())
                at = piece[end + 1] == '\n' ? end + 2 : end + 1;
            else {
                // The line is taken now rather than held until the next byte shows whether an LF
                // follows, so a finished event isn't delayed.
                afterCr_ = true;
                at = end + 1;
            }
        } else {
            at = end + 1;
        }
        takeLine(events);
        if (broken_)
            return false;
    }
    return true;
}

void EventStreamReader::takeLine(std::vector<StreamEvent>& events) {
    std::string line;
    line.swap(line_);
    if (line.empty()) {
        // hasData_ rather than data_.empty(): a bare "data:" still yields an event, with empty
        // data. Without a data line, the blank line only resets the type.
        if (hasData_) {
            events.push_back({type_.empty() ? "message" : type_, std::move(data_), lastEventId_});
        }
        data_.clear();
        hasData_ = false;
        type_.clear();
        return;
    }
    if (line[0] == ':') {
        ++comments_;  // a comment: the service's heartbeat
        return;
    }
    std::string_view field = line;
    std::string_view value;
    std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
        value = field.substr(colon + 1);
        field = field.substr(0, colon);
        // Only one space goes: "data:  x" gives " x".
        if (!value.empty() && value[0] == ' ')
            value.remove_prefix(1);
    }
    if (field == "data") {
        // The 1 stands for the joining LF and is counted for the first line too: with a limit of
        // 10, a first value of 9 bytes fits and one of 10 breaks the stream.
        if (data_.size() + value.size() + 1 > limit_) {
            broken_ = true;
            data_.clear();
            return;
        }
        if (hasData_)
            data_.push_back('\n');
        data_.append(value);
        hasData_ = true;
    } else if (field == "event") {
        type_ = value;
    } else if (field == "id") {
        // An id holding a NUL leaves the previous one in place; an empty id clears it.
        if (value.find('\0') == std::string_view::npos)
            lastEventId_ = value;
    }
    // "retry" and unknown fields are ignored: the SDK's own back-off decides when to reconnect.
}

}  // namespace ofrep
