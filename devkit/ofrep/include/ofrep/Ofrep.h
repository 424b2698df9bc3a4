#pragma once

// The OFREP documents a client exchanges with a flag service: the evaluation context it sends for
// a user, and what it takes from a bulk evaluation's answer and from the change stream.

#include <optional>
#include <string>

#include "flagdata/Evaluator.h"

namespace ofrep {

// The request body of an evaluation for `user`: {"context": {...}} with `targetingKey` the user's
// key and the user's attributes flat beside it, under the names the flag data's rules use.
std::string evaluationRequest(const flagdata::User& user);

struct BulkAnswer {
    flagdata::Values values;  // the flags that were evaluated to a value
    // Where to hear of changes: the first server-sent event stream the answer offers, resolved
    // against the service's URL; empty when it offers none we can use.
    std::string eventStream;
};

// Reads a bulk evaluation's answer. Nothing, with `error` set to what is wrong, when it is not one.
std::optional<BulkAnswer> readBulkAnswer(const std::string& body, const std::string& serviceUrl,
                                         std::string& error);

// What a change notification asks for.
struct Notification {
    bool refetch = false;  // a refetchEvaluation
    std::string type;      // the type it named, for a line about one of another type
    std::string etag;      // metadata for the re-fetch it triggers, empty when absent
    std::string lastModified;
};
// Reads a stream event's data. Nothing when it is not a notification at all.
std::optional<Notification> readNotification(const std::string& data);

}  // namespace ofrep
