// The client's side of the OFREP documents on their own, with no service: the evaluation context
// it sends for a user, what it takes from a bulk answer, and what a change notification asks for.

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ofrep/Ofrep.h"

namespace {

using flagdata::json;
using flagdata::User;

const std::string kService = "http://127.0.0.1:8016/ofrep/v1/evaluate/flags";

// ---- the evaluation context ---------------------------------------------------------------------

struct ContextRow {
    // Doubles as the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores, or GoogleTest rejects the suite.
    const char* name;
    // Filled by position in the rows: key, email, country, whether the user is anonymous, then the
    // custom attributes as JSON, where nullptr stands for none.
    User user;
    // Compared as a whole, so a member too many fails a row just as a missing or different one
    // does.
    json context;  // what the request's "context" holds, member for member
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type. Without it a failure would show the row as raw bytes.
void PrintTo(const ContextRow& row, std::ostream* out) {
    *out << row.name;
}

// Holds no state: each row becomes a test of its own, so one failing row does not hide the others.
class EvaluationContext : public ::testing::TestWithParam<ContextRow> {};

TEST_P(EvaluationContext, HoldsTheUserFlat) {
    const ContextRow& row = GetParam();
    const std::string body = ofrep::evaluationRequest(row.user);
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an object. The assertion below then fails with the body shown, instead of an exception
    // ending the test.
    json request = json::parse(body, nullptr, false);
    ASSERT_TRUE(request.is_object()) << body;
    // The context is the request's one member; anything sent beside it has to fail here, because
    // the next check looks at the context alone.
    EXPECT_EQ(request.size(), 1u) << body;
    // A missing context falls back to null, which equals none of the expected objects. value()
    // throws on anything but an object, so the assertion on is_object() has to come first.
    EXPECT_EQ(request.value("context", json()), row.context) << body;
}

// Must stand above the rows, which build their expected texts from it while the file's globals are
// initialized in order. One stray byte grows to these three: "caf\xE9" is 4 bytes and is expected
// back as 6.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// In these braces nlohmann makes an object of a list whose elements are all pairs that begin with
// a string, and an array of other lists: {{"plan", "pro"}} is an object with one member, {"a",
// "b"} an array of two texts. Keep this in mind when adding a row, as one pair of braces changes
// what is tested.
const ContextRow kContextRows[] = {
    {"PlainUser",
     {"alice", "alice@example.com", "DE", false, nullptr},
     {{"targetingKey", "alice"},
      {"email", "alice@example.com"},
      {"country", "DE"},
      {"anonymous", false}}},
    // The user's own attributes are always there, empty or not.
    {"AnonymousUserWithNothingElse",
     {"", "", "", true, nullptr},
     {{"targetingKey", ""}, {"email", ""}, {"country", ""}, {"anonymous", true}}},
    {"CustomAttributesBesideTheOwnOnes",
     {"bob", "", "FR", false, {{"plan", "pro"}, {"seats", 12}, {"tags", {"a", "b"}}}},
     {{"targetingKey", "bob"},
      {"email", ""},
      {"country", "FR"},
      {"anonymous", false},
      {"plan", "pro"},
      {"seats", 12},
      {"tags", {"a", "b"}}}},
    {"NestedCustomValuesAsTheyAre",
     {"bob", "", "", false, {{"team", {{"name", "core"}, {"size", 4}}}}},
     {{"targetingKey", "bob"},
      {"email", ""},
      {"country", ""},
      {"anonymous", false},
      {"team", {{"name", "core"}, {"size", 4}}}}},
    // A custom attribute cannot pass itself off as one of the user's own, even an empty one.
    {"OwnAttributesWinOverCustomOnes",
     {"bob",
      "",
      "FR",
      false,
      {{"targetingKey", "mallory"},
       {"email", "mallory@example.com"},
       {"country", "US"},
       {"anonymous", true}}},
     {{"targetingKey", "bob"}, {"email", ""}, {"country", "FR"}, {"anonymous", false}}},
    // The rules read the key under "key" from the user's own, so a custom "key" goes as it is.
    {"CustomKeyIsNotTheTargetingKey",
     {"bob", "", "", false, {{"key", "other"}}},
     {{"targetingKey", "bob"},
      {"email", ""},
      {"country", ""},
      {"anonymous", false},
      {"key", "other"}}},
    {"CustomThatIsNoObjectAddsNothing",
     {"bob", "", "", false, json::array({"plan", "pro"})},
     {{"targetingKey", "bob"}, {"email", ""}, {"country", ""}, {"anonymous", false}}},
    {"CustomStringAddsNothing",
     {"bob", "", "", false, "plan"},
     {{"targetingKey", "bob"}, {"email", ""}, {"country", ""}, {"anonymous", false}}},
    // A host's text need not be UTF-8: what is not is replaced, wherever it stands.
    {"TextThatIsNoUtf8IsReplaced",
     {"caf\xE9", "a\xFF@example.com", "D\xC3", false, {{"n\xE4me", "v\xE4lue"}}},
     {{"targetingKey", "caf" + kReplacement},
      {"email", "a" + kReplacement + "@example.com"},
      {"country", "D" + kReplacement},
      {"anonymous", false},
      {"n" + kReplacement + "me", "v" + kReplacement + "lue"}}},
    {"Utf8IsKept",
     {"J\xC3\xBCrgen", "", "", false, {{"city", "M\xC3\xBCnchen"}}},
     {{"targetingKey", "J\xC3\xBCrgen"},
      {"email", ""},
      {"country", ""},
      {"anonymous", false},
      {"city", "M\xC3\xBCnchen"}}},
};
// The tests get names such as Rows/EvaluationContext.HoldsTheUserFlat/PlainUser, so a single row
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Rows, EvaluationContext, ::testing::ValuesIn(kContextRows),
                         [](const ::testing::TestParamInfo<ContextRow>& row) {
                             return row.param.name;
                         });

// ---- bulk answers -------------------------------------------------------------------------------

struct BulkRow {
    const char* name;
    std::string body;
    // Nothing: the answer is refused with `error`.
    std::optional<flagdata::Values> values;
    // Empty when the answer offers no stream that can be used; such an answer is still accepted
    // for its values. Not compared in rows whose answer is refused.
    std::string eventStream;
    // The exact text, compared for accepted answers too: there it is empty, so a successful read
    // must leave no message behind.
    std::string error;
};

void PrintTo(const BulkRow& row, std::ostream* out) {
    *out << row.name;
}

// Shares its name with ofrep::BulkAnswer, which is why the test below writes the namespace out for
// the answer's type.
class BulkAnswer : public ::testing::TestWithParam<BulkRow> {};

TEST_P(BulkAnswer, TakesTheValuesAndTheFirstUsableStream) {
    const BulkRow& row = GetParam();
    std::string error;
    std::optional<ofrep::BulkAnswer> answer = ofrep::readBulkAnswer(row.body, kService, error);
    // Both sides must agree before either is dereferenced. Once this holds, the early return on an
    // empty answer also guards *row.values.
    ASSERT_EQ(answer.has_value(), row.values.has_value()) << error;
    // Stands before the early return because the message is all there is to check in a refused
    // answer.
    EXPECT_EQ(error, row.error);
    if (!answer)
        return;
    EXPECT_EQ(answer->values, *row.values);
    EXPECT_EQ(answer->eventStream, row.eventStream);
}

// A bulk answer with `streams` as its eventStreams and one flag.
std::string withStreams(const std::string& streams) {
    // The text is pasted in as raw JSON, without quoting, so a row can also pass something that is
    // no array, such as a lone object.
    return R"({"flags": [{"key": "f", "value": 1}], "eventStreams": )" + streams + "}";
}

// What the flag in withStreams() reads as. Rows with an unusable stream expect it as well, which
// shows that a bad stream does not cost the client its values.
const flagdata::Values kOneFlag = {{"f", 1}};
// One message for three cases: no "flags" member, "flags" that is an object, and a document that
// is itself an array.
const std::string kNoFlagsArray = "has no \"flags\" array";

// In the last row five entries are passed over before "/first" is taken: a number, a websocket, a
// file URL, and a requestUri without its leading slash are unusable, and "/second" comes too late.
// The too-deep row nests 600 arrays, past the limit of 512, in otherwise valid JSON, so it gets
// the message about depth and not the one about syntax.
const BulkRow kBulkRows[] = {
    // The flags.
    {"Values",
     R"({"flags": [{"key": "a", "value": true, "reason": "STATIC", "variant": "on"},
                   {"key": "b", "value": "text"}, {"key": "c", "value": {"x": [1, 2]}}]})",
     flagdata::Values{{"a", true}, {"b", "text"}, {"c", {{"x", {1, 2}}}}}, "", ""},
    {"NoFlagsAtAll", R"({"flags": []})", flagdata::Values{}, "", ""},
    // A failed evaluation has no value: the flag is left out, to read as unknown.
    {"FlagsWithoutValueSkipped",
     R"({"flags": [{"key": "a", "errorCode": "FLAG_NOT_FOUND"}, {"key": "b", "value": 2}]})",
     flagdata::Values{{"b", 2}}, "", ""},
    {"NullValueIsAValue", R"({"flags": [{"key": "a", "value": null}]})",
     flagdata::Values{{"a", nullptr}}, "", ""},
    {"ItemsThatAreNoFlagSkipped",
     R"({"flags": [1, "a", null, [], {"value": 1}, {"key": 7, "value": 1}, {"key": "b", "value": 2}]})",
     flagdata::Values{{"b", 2}}, "", ""},
    {"TheLastOfTheSameKeyWins",
     R"({"flags": [{"key": "a", "value": 1}, {"key": "a", "value": 2}]})",
     flagdata::Values{{"a", 2}}, "", ""},
    {"UnknownMembersIgnored", R"({"flags": [{"key": "a", "value": 1}], "metadata": {"v": 3}})",
     flagdata::Values{{"a", 1}}, "", ""},

    // What is no bulk answer.
    {"MissingFlags", R"({"eventStreams": []})", std::nullopt, "", kNoFlagsArray},
    {"FlagsNotAnArray", R"({"flags": {"a": {"value": 1}}})", std::nullopt, "", kNoFlagsArray},
    {"NotAnObject", R"([{"key": "a", "value": 1}])", std::nullopt, "", kNoFlagsArray},
    {"NotJson", R"({"flags": [)", std::nullopt, "", "is not valid JSON"},
    {"Empty", "", std::nullopt, "", "is not valid JSON"},
    {"TooDeep",
     R"({"flags": [{"key": "a", "value": )" + std::string(600, '[') + std::string(600, ']') + "}]}",
     std::nullopt, "", "is nested too deeply (more than 512 levels)"},

    // Where to hear of changes.
    {"NoEventStreams", R"({"flags": []})", flagdata::Values{}, "", ""},
    {"EventStreamsNotAnArray", withStreams(R"({"type": "sse", "url": "/events"})"), kOneFlag, "",
     ""},
    {"RelativeUrl", withStreams(R"([{"type": "sse", "url": "/events"}])"), kOneFlag,
     "http://127.0.0.1:8016/events", ""},
    {"UrlRelativeToThePath", withStreams(R"([{"type": "sse", "url": "changes?x=1"}])"), kOneFlag,
     "http://127.0.0.1:8016/ofrep/v1/evaluate/changes?x=1", ""},
    {"AbsoluteUrl", withStreams(R"([{"type": "sse", "url": "https://flags.test:8443/sse"}])"),
     kOneFlag, "https://flags.test:8443/sse", ""},
    {"EndpointWithoutOrigin",
     withStreams(R"([{"type": "sse", "endpoint": {"requestUri": "/sse?channel=a"}}])"), kOneFlag,
     "http://127.0.0.1:8016/sse?channel=a", ""},
    {"EndpointWithAbsoluteOrigin",
     withStreams(
         R"([{"type": "sse", "endpoint": {"origin": "https://flags.test:8443", "requestUri": "/sse"}}])"),
     kOneFlag, "https://flags.test:8443/sse", ""},
    {"EndpointOriginsPathIsReplaced",
     withStreams(
         R"([{"type": "sse", "endpoint": {"origin": "https://flags.test/base/", "requestUri": "/sse"}}])"),
     kOneFlag, "https://flags.test/sse", ""},
    {"EndpointWithRelativeOrigin",
     withStreams(R"([{"type": "sse", "endpoint": {"origin": "/ignored", "requestUri": "/sse"}}])"),
     kOneFlag, "http://127.0.0.1:8016/sse", ""},
    {"EndpointOriginNotAStringIsTheService",
     withStreams(R"([{"type": "sse", "endpoint": {"origin": 5, "requestUri": "/sse"}}])"), kOneFlag,
     "http://127.0.0.1:8016/sse", ""},
    {"UrlBeforeEndpoint",
     withStreams(
         R"([{"type": "sse", "url": "/by-url", "endpoint": {"requestUri": "/by-endpoint"}}])"),
     kOneFlag, "http://127.0.0.1:8016/by-url", ""},
    {"UrlNotAStringFallsToTheEndpoint",
     withStreams(R"([{"type": "sse", "url": 5, "endpoint": {"requestUri": "/by-endpoint"}}])"),
     kOneFlag, "http://127.0.0.1:8016/by-endpoint", ""},
    {"RequestUriMustBeAPath",
     withStreams(R"([{"type": "sse", "endpoint": {"requestUri": "sse"}}])"), kOneFlag, "", ""},
    // A requestUri is meant as a path on the origin, yet one that opens with two slashes names
    // another host, and the reader follows it there. Pinned as it is so that a change shows.
    {"RequestUriWithTwoSlashesLeavesTheOrigin",
     withStreams(R"([{"type": "sse", "endpoint": {"requestUri": "//elsewhere.test/sse"}}])"),
     kOneFlag, "http://elsewhere.test/sse", ""},
    {"RequestUriNotAString", withStreams(R"([{"type": "sse", "endpoint": {"requestUri": 5}}])"),
     kOneFlag, "", ""},
    {"EndpointNotAnObject", withStreams(R"([{"type": "sse", "endpoint": "/sse"}])"), kOneFlag, "",
     ""},
    {"NoWebScheme", withStreams(R"([{"type": "sse", "url": "file:///etc/passwd"}])"), kOneFlag, "",
     ""},
    {"OriginWithoutWebScheme",
     withStreams(
         R"([{"type": "sse", "endpoint": {"origin": "ftp://flags.test", "requestUri": "/sse"}}])"),
     kOneFlag, "", ""},
    {"UnknownTypesIgnored",
     withStreams(
         R"([{"type": "websocket", "url": "/ws"}, {"url": "/untyped"}, {"type": 1, "url": "/t"},
                     {"type": "SSE", "url": "/upper"}])"),
     kOneFlag, "", ""},
    {"TheFirstUsableOneIsTaken",
     withStreams(R"([7, {"type": "websocket", "url": "/ws"}, {"type": "sse", "url": "file:///x"},
                     {"type": "sse", "endpoint": {"requestUri": "no-slash"}},
                     {"type": "sse", "url": "/first"}, {"type": "sse", "url": "/second"}])"),
     kOneFlag, "http://127.0.0.1:8016/first", ""},
};
INSTANTIATE_TEST_SUITE_P(Rows, BulkAnswer, ::testing::ValuesIn(kBulkRows),
                         [](const ::testing::TestParamInfo<BulkRow>& row) {
                             return row.param.name;
                         });

// The stream is resolved against the URL the answer came from, whatever it is.
TEST(BulkAnswerStream, IsResolvedAgainstTheServiceUrl) {
    const std::string body = withStreams(R"([{"type": "sse", "url": "/events"}])");
    struct Case {
        const char* serviceUrl;
        const char* eventStream;
    };
    // The first case keeps the brackets and the port of an IPv6 host, the second has no path to
    // replace. The last two give no base to resolve "/events" against, so no stream is expected.
    const Case cases[] = {
        {"https://[::1]:9443/ofrep/v1/evaluate/flags", "https://[::1]:9443/events"},
        {"http://localhost", "http://localhost/events"},
        {"not a url", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Names the service URL in a failure, which the loop would otherwise leave out.
        SCOPED_TRACE(c.serviceUrl);
        std::string error;
        auto answer = ofrep::readBulkAnswer(body, c.serviceUrl, error);
        // An unusable service URL loses only the stream, never the whole answer.
        ASSERT_TRUE(answer.has_value()) << error;
        EXPECT_EQ(answer->eventStream, c.eventStream);
    }
}

// ---- change notifications -----------------------------------------------------------------------

struct NotificationRow {
    const char* name;
    std::string data;
    // A notification of another type is present with refetch false, which is not the same as
    // nothing: nothing means the data could not be read as a notification.
    std::optional<ofrep::Notification> notification;  // nothing: no notification at all
};

void PrintTo(const NotificationRow& row, std::ostream* out) {
    *out << row.name;
}

class ChangeNotification : public ::testing::TestWithParam<NotificationRow> {};

TEST_P(ChangeNotification, SaysWhetherToRefetchAndWithWhichMetadata) {
    const NotificationRow& row = GetParam();
    std::optional<ofrep::Notification> got = ofrep::readNotification(row.data);
    // Stops the test on a mismatch, so that the comparisons below never dereference an empty
    // optional.
    ASSERT_EQ(got.has_value(), row.notification.has_value());
    if (!got)
        return;
    EXPECT_EQ(got->refetch, row.notification->refetch);
    EXPECT_EQ(got->type, row.notification->type);
    // Checked whatever refetch says: the "configurationChanged" row keeps its etag "e1" though it
    // asks for no re-fetch.
    EXPECT_EQ(got->etag, row.notification->etag);
    EXPECT_EQ(got->lastModified, row.notification->lastModified);
}

// The defaults stand for metadata that was absent or of a kind that is ignored; both are expected
// as empty text.
ofrep::Notification notification(bool refetch, std::string type, std::string etag = "",
                                 std::string lastModified = "") {
    // Filled by position, so this depends on the order of the members in ofrep::Notification. The
    // last three are all given as strings, and swapping two of them there would still compile.
    return {refetch, std::move(type), std::move(etag), std::move(lastModified)};
}

// An ETag keeps its own quotes: the JSON text \"v7\" is expected as "v7" with both quote marks, 4
// characters. A lastModified of 1766620000 gives the same text whether it came as a number or a
// string, while 1.5 is dropped and the notification still counts. Nesting that is too deep refuses
// the whole notification, even though its type is a valid one.
const NotificationRow kNotificationRows[] = {
    {"Refetch", R"({"type": "refetchEvaluation"})", notification(true, "refetchEvaluation")},
    {"RefetchWithStringMetadata",
     R"({"type": "refetchEvaluation", "etag": "\"v7\"", "lastModified": "1766620000"})",
     notification(true, "refetchEvaluation", "\"v7\"", "1766620000")},
    {"IntegerLastModified", R"({"type": "refetchEvaluation", "lastModified": 1766620000})",
     notification(true, "refetchEvaluation", "", "1766620000")},
    {"NegativeLastModified", R"({"type": "refetchEvaluation", "lastModified": -3})",
     notification(true, "refetchEvaluation", "", "-3")},
    // Only a text is an ETag; a number that is no integer is no time.
    {"IntegerEtagIgnored", R"({"type": "refetchEvaluation", "etag": 7})",
     notification(true, "refetchEvaluation")},
    {"OtherMetadataIgnored",
     R"({"type": "refetchEvaluation", "etag": null, "lastModified": 1.5, "flags": ["a"]})",
     notification(true, "refetchEvaluation")},
    {"OtherType", R"({"type": "configurationChanged", "etag": "e1"})",
     notification(false, "configurationChanged", "e1")},
    {"TypeIsCaseSensitive", R"({"type": "RefetchEvaluation"})",
     notification(false, "RefetchEvaluation")},
    {"EmptyType", R"({"type": ""})", notification(false, "")},

    {"NoType", R"({"etag": "e1"})", std::nullopt},
    {"TypeNotAString", R"({"type": 1})", std::nullopt},
    {"NotAnObject", R"(["refetchEvaluation"])", std::nullopt},
    {"JustAString", R"("refetchEvaluation")", std::nullopt},
    {"NotJson", "refetchEvaluation", std::nullopt},
    {"Empty", "", std::nullopt},
    {"TooDeep",
     R"({"type": "refetchEvaluation", "x": )" + std::string(600, '[') + std::string(600, ']') + "}",
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Rows, ChangeNotification, ::testing::ValuesIn(kNotificationRows),
                         [](const ::testing::TestParamInfo<NotificationRow>& row) {
                             return row.param.name;
                         });

}  // namespace
