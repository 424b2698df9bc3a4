// The change stream's reader on its own: bytes in, events out, with no socket in between. Every
// stream is also read in pieces of every size and split at every byte, since the network decides
// where a piece ends and the events must not depend on it.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ofrep/EventStream.h"

namespace ofrep {

// In the reader's namespace, so that GoogleTest finds them for its messages.
bool operator==(const StreamEvent& a, const StreamEvent& b) {
    return a.type == b.type && a.data == b.data && a.id == b.id;
}

void PrintTo(const StreamEvent& event, std::ostream* out) {
    *out << "{type \"" << event.type << "\", data \"" << event.data << "\", id \"" << event.id
         << "\"}";
}

}  // namespace ofrep

namespace {

using ofrep::EventStreamReader;
using ofrep::StreamEvent;
using namespace std::string_literals;

constexpr std::size_t kRoomy = 1024;

// What a reader made of a whole stream.
struct Outcome {
    bool readable = true;  // no read() said false
    std::vector<StreamEvent> events;
    std::string lastEventId;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.readable == b.readable && a.events == b.events && a.lastEventId == b.lastEventId;
}

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << (outcome.readable ? "readable" : "broken") << ", last id \"" << outcome.lastEventId
         << "\", events " << ::testing::PrintToString(outcome.events);
}

Outcome readPieces(const std::vector<std::string>& pieces, std::size_t limit = kRoomy) {
    EventStreamReader reader(limit);
    Outcome outcome;
    for (const std::string& piece : pieces)
        outcome.readable = reader.read(piece, outcome.events) && outcome.readable;
    outcome.lastEventId = reader.lastEventId();
    return outcome;
}

// `stream` cut into pieces of `size` bytes, the last one shorter.
std::vector<std::string> cut(const std::string& stream, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size(); at += size)
        pieces.push_back(stream.substr(at, size));
    return pieces;
}

// Reads `stream` whole, then in pieces of every size, then split in two at every byte; every way
// must come to `expected`.
void expectEveryCutReads(const std::string& stream, const Outcome& expected,
                         std::size_t limit = kRoomy) {
    EXPECT_EQ(readPieces({stream}, limit), expected) << "read whole";
    for (std::size_t size = 1; size < stream.size(); ++size)
        EXPECT_EQ(readPieces(cut(stream, size), limit), expected) << "in pieces of " << size;
    for (std::size_t at = 0; at <= stream.size(); ++at)
        EXPECT_EQ(readPieces({stream.substr(0, at), stream.substr(at)}, limit), expected)
            << "split at " << at;
}

StreamEvent message(std::string data, std::string id = "") {
    return {"message", std::move(data), std::move(id)};
}

// ---- fields, lines and events -------------------------------------------------------------------

struct StreamRow {
    const char* name;
    std::string stream;
    std::vector<StreamEvent> events;
    std::string lastEventId;
};

void PrintTo(const StreamRow& row, std::ostream* out) {
    *out << row.name;
}

class StreamReading : public ::testing::TestWithParam<StreamRow> {};

TEST_P(StreamReading, GivesTheSameEventsHoweverTheBytesArrive) {
    const StreamRow& row = GetParam();
    expectEveryCutReads(row.stream, Outcome{true, row.events, row.lastEventId});
}

const std::string kMark = "\xEF\xBB\xBF";

const StreamRow kStreamRows[] = {
    // Line endings.
    {"LineFeeds", "data: a\n\n", {message("a")}, ""},
    {"CarriageReturns", "data: a\r\r", {message("a")}, ""},
    {"CarriageReturnLineFeeds", "id: 1\r\ndata: a\r\ndata: b\r\n\r\n", {message("a\nb", "1")}, "1"},
    {"EndingsMixedInOneEvent", "data: a\r\ndata: b\rdata: c\n\r\n", {message("a\nb\nc")}, ""},
    // A CR then a CRLF is two line ends, an LF then a CR is two as well: only CR LF is one.
    {"CarriageReturnBeforeAPair", "data: a\r\r\ndata: b\n\n", {message("a"), message("b")}, ""},
    {"LineFeedThenCarriageReturn", "data: a\n\rdata: b\n\n", {message("a"), message("b")}, ""},

    // The byte order mark: one may open the stream, and nowhere else is one dropped.
    {"ByteOrderMark", kMark + "data: a\n\n", {message("a")}, ""},
    {"OnlyTheFirstMarkIsDropped", kMark + kMark + "data: a\n\ndata: b\n\n", {message("b")}, ""},
    {"PartOfAMarkIsText", kMark.substr(0, 2) + "data: a\n\ndata: b\n\n", {message("b")}, ""},
    {"MarkLaterIsText", "data: a\n\n" + kMark + "data: b\n\n", {message("a")}, ""},

    // Comments and fields the reader has no use for.
    {"CommentsAnywhere", ": hello\ndata: a\n: between\n\n", {message("a")}, ""},
    {"HeartbeatAlone", ":\n\n:\n\n", {}, ""},
    {"RetryAndUnknownFieldsIgnored", "retry: 10\nfoo: bar\ndata: a\n\n", {message("a")}, ""},
    {"FieldNamesAreExact", "Data: a\n\ndata : b\n\n", {}, ""},

    // Values.
    {"NoBlankAfterTheColon", "data:a\n\n", {message("a")}, ""},
    {"OnlyOneBlankIsDropped", "data:  a \n\n", {message(" a ")}, ""},
    {"ColonsInTheValue", "data: a: b\n\n", {message("a: b")}, ""},
    {"DataOverSeveralLines", "data: a\ndata: b\ndata: c\n\n", {message("a\nb\nc")}, ""},
    {"DataWithoutValue", "data\n\n", {message("")}, ""},
    {"EmptyDataLines", "data\ndata:\n\n", {message("\n")}, ""},

    // Event types.
    {"NamedEvent", "event: change\ndata: a\n\n", {{"change", "a", ""}}, ""},
    {"EmptyNameIsAMessage", "event:\ndata: a\n\n", {message("a")}, ""},
    {"TheNameLastsOneEvent",
     "event: change\ndata: a\n\ndata: b\n\n",
     {{"change", "a", ""}, message("b")},
     ""},
    {"ANameWithoutDataIsForgotten", "event: change\n\ndata: b\n\n", {message("b")}, ""},

    // Event ids.
    {"Id", "id: 7\ndata: a\n\n", {message("a", "7")}, "7"},
    {"TheIdLastsUntilTheNextOne",
     "id: 7\ndata: a\n\ndata: b\n\nid: 8\ndata: c\n\n",
     {message("a", "7"), message("b", "7"), message("c", "8")},
     "8"},
    {"IdWithoutData", "id: 9\n\n", {}, "9"},
    {"IdWithoutDataReachesTheNextEvent", "id: 9\n\ndata: b\n\n", {message("b", "9")}, "9"},
    {"EmptyIdClearsIt", "id: 7\ndata: a\n\nid\ndata: b\n\n", {message("a", "7"), message("b")}, ""},
    {"IdWithNulIsIgnored",
     "id: 7\ndata: a\n\nid: 8\0x\ndata: b\n\n"s,
     {message("a", "7"), message("b", "7")},
     "7"},

    // What is no event.
    {"BlankLinesWithoutData", "\n\n\r\n\r\r", {}, ""},
    {"NoBlankLineAfterTheData", "data: a\n", {}, ""},
    {"NoLineEndAtAll", "data: a", {}, ""},
};
INSTANTIATE_TEST_SUITE_P(Rows, StreamReading, ::testing::ValuesIn(kStreamRows),
                         [](const ::testing::TestParamInfo<StreamRow>& row) {
                             return row.param.name;
                         });

// An empty piece between a CR and its LF leaves them a pair: the LF ends no second line.
TEST(StreamPieces, AnEmptyPieceKeepsACarriageReturnPaired) {
    Outcome expected{true, {message("a\nb")}, ""};
    EXPECT_EQ(readPieces({"data: a\r", "", "\ndata: b\n\n"}), expected);
    EXPECT_EQ(readPieces({"", "\xEF", "", "\xBB\xBF", "", "data: a\r", "", "\ndata: b\r", "\n\n"}),
              expected);
}

// Events are appended to what the caller's vector holds, and each read hands over only the
// events that piece completed.
TEST(StreamPieces, EachReadAppendsTheEventsItCompleted) {
    EventStreamReader reader(kRoomy);
    std::vector<StreamEvent> events = {message("earlier")};
    EXPECT_TRUE(reader.read("data: a\n", events));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(reader.read("\ndata: b\n\ndata: c\n\ndata: d", events));
    EXPECT_EQ(events, (std::vector<StreamEvent>{message("earlier"), message("a"), message("b"),
                                                message("c")}));
}

// ---- limits -------------------------------------------------------------------------------------

struct LimitRow {
    const char* name;
    std::size_t limit;
    std::string stream;
    bool readable;
    std::vector<StreamEvent> events;  // what was read before the stream broke, if it did
};

void PrintTo(const LimitRow& row, std::ostream* out) {
    *out << row.name;
}

class StreamLimit : public ::testing::TestWithParam<LimitRow> {};

TEST_P(StreamLimit, ALongLineOrLongDataBreaksTheStream) {
    const LimitRow& row = GetParam();
    expectEveryCutReads(row.stream, Outcome{row.readable, row.events, ""}, row.limit);
}

const LimitRow kLimitRows[] = {
    {"LineOfTheLimit", 10, "data:12345\n\n", true, {message("12345")}},
    {"LineOverTheLimit", 10, "data:123456\n\n", false, {}},
    {"CommentOverTheLimit", 10, ":123456789A\ndata: a\n\n", false, {}},
    {"LineOverTheLimitWithoutAnEnd", 10, "data:123456", false, {}},
    {"EventsBeforeTheLongLineStay",
     10,
     "data: a\n\ndata:123456\n\ndata: b\n\n",
     false,
     {message("a")}},
    {"DataOfTheLimit", 10, "data:12345\ndata:1234\n\n", true, {message("12345\n1234")}},
    {"DataOverTheLimit", 10, "data:12345\ndata:12345\n\n", false, {}},
    {"DataLimitIsPerEvent",
     10,
     "data:12345\n\ndata:12345\n\ndata:12345\n\n",
     true,
     {message("12345"), message("12345"), message("12345")}},
    {"TheMarkIsNotCounted", 10, kMark + "data:12345\n\n", true, {message("12345")}},
};
INSTANTIATE_TEST_SUITE_P(Rows, StreamLimit, ::testing::ValuesIn(kLimitRows),
                         [](const ::testing::TestParamInfo<LimitRow>& row) {
                             return row.param.name;
                         });

// Once broken, the stream stays broken: nothing after it is read, not even a whole event, and the
// last id stays where the stream left it.
TEST(StreamLimitBroken, NothingIsReadAfterwards) {
    for (const char* overLong : {"data:123456\n", ":123456789A\n", "data:12345\ndata:12345\n"}) {
        SCOPED_TRACE(overLong);
        EventStreamReader reader(10);
        std::vector<StreamEvent> events;
        ASSERT_TRUE(reader.read("id: 1\ndata: a\n\n", events));
        EXPECT_FALSE(reader.read(overLong, events));
        EXPECT_FALSE(reader.read("\nid: 2\ndata: b\n\n", events));
        EXPECT_FALSE(reader.read("", events));
        EXPECT_EQ(events, std::vector<StreamEvent>{message("a", "1")});
        EXPECT_EQ(reader.lastEventId(), "1");
    }
}

}  // namespace
