// qo-flag-service's endpoints without a socket: what the service itself spends on a bulk
// evaluation, a poll that finds it unchanged (answered 304) and an answer it kept, side by side
// in alternating batches. Every request is for one of 4,096 users, in turn, which is far more than
// a thread keeps answers for: the full answer and the poll are each made from scratch, as for a
// client the service has not answered since the data changed.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Endpoints.h"
#include "FlagStore.h"
#include "support/Pair.h"
#include "support/Run.h"

namespace {

using flagservice::Action;
using flagservice::json;
using flagservice::Request;
namespace http = flagservice::http;

constexpr int kUsers = 4096;

const char* const kFlags =
    R"({"new-editor": {"value": false, "targets": {"alice": true}},
        "max-open-tabs": {"value": 8, "targets": {"alice": 12, "bob": 4}},
        "ratio": {"value": 2.5},
        "welcome-banner": {"value": "Welcome", "rules": [
            {"attribute": "country", "in": ["DE", "AT"], "value": "Willkommen"}]},
        "editor-theme": {"value": {"name": "light", "accent": "#3366ff"}}})";

Request bulkRequest(int user, const std::string& tag = "") {
    Request request{http::verb::post, "/ofrep/v1/evaluate/flags", 11};
    request.body() =
        R"({"context": {"targetingKey": "user-)" + std::to_string(user) + R"(", "country": "DE"}})";
    if (!tag.empty())
        request.set(http::field::if_none_match, tag);
    request.prepare_payload();
    return request;
}

struct Service {
    flagservice::FlagStore store{json::parse(kFlags)};
    flagservice::Endpoints endpoints{flagservice::Options{}, store};
    std::vector<Request> full, polls;

    Service() {
        for (int i = 0; i < kUsers; ++i) {
            full.push_back(bulkRequest(i));
            Action first = endpoints.route(full.back(), "127.0.0.1", 0);
            polls.push_back(
                bulkRequest(i, std::string(first.prepared->response[http::field::etag])));
        }
    }

    // Status of the answer to `request`, checked so that no side can skip its work.
    unsigned answer(const Request& request) {
        Action action = endpoints.route(request, "127.0.0.1", 0);
        return action.prepared ? action.prepared->response.result_int()
                               : action.response.result_int();
    }
};

void pair(benchmark::State& state, bool kept) {
    Service service;
    std::size_t full = 0, poll = 0;
    bool wrong = false;
    auto fullAnswer = [&] { wrong |= service.answer(service.full[full++ % kUsers]) != 200; };
    // Kept: the same body over and over, answered from what was kept for it.
    auto measured = [&] {
        if (kept)
            wrong |= service.answer(service.full[0]) != 200;
        else
            wrong |= service.answer(service.polls[poll++ % kUsers]) != 304;
    };
    qobench::timePair(state, fullAnswer, measured, 32);
    if (wrong)
        state.SkipWithError("an answer had the wrong status");
}

void BM_PollAgainstFullAnswer(benchmark::State& state) {
    pair(state, false);
}
BENCHMARK(BM_PollAgainstFullAnswer)->Name("endpoints/bulk/poll_304_vs_full");

void BM_KeptAgainstFullAnswer(benchmark::State& state) {
    pair(state, true);
}
BENCHMARK(BM_KeptAgainstFullAnswer)->Name("endpoints/bulk/kept_vs_full");

}  // namespace

int main(int argc, char** argv) {
    return qobench::runBenchmarks(argc, argv);
}
