// The flag evaluator alone, without an SDK or a service around it.
//
// evaluator/flags:N evaluates N flags of one rule each for one user (the bulk evaluation the
// in-process service makes on every change), beside the floor any bulk evaluation pays: copying N
// values into the result map. evaluator/rules:R evaluates one flag whose R rules all fail, so that
// every rule is checked, beside the same flag without rules; per_rule_ns is the difference over R.
// Both are timed in alternating batches (support/Pair.h).

#include <benchmark/benchmark.h>

#include <string>

#include "flagdata/Evaluator.h"
#include "support/Pair.h"
#include "support/Run.h"

namespace {

using flagdata::json;

flagdata::User benchUser() {
    flagdata::User user;
    user.key = "user-4711";
    user.email = "someone@example.com";
    user.country = "DE";
    user.custom = {{"plan", "free"}, {"build", 1234}, {"tier", "basic"}};
    return user;
}

// A rule on the custom attribute "plan" that the bench user (plan "free") fails after comparing
// it with every listed value.
json failingRule(int n) {
    return {{"attribute", "plan"},
            {"in", {"gold-" + std::to_string(n), "team-" + std::to_string(n), "pro"}},
            {"value", n}};
}

json flagsOf(int flags, int rulesEach) {
    json all = json::object();
    for (int f = 0; f < flags; ++f) {
        json rules = json::array();
        for (int r = 0; r < rulesEach; ++r)
            rules.push_back(failingRule(r));
        json definition = {{"value", f}};
        if (rulesEach > 0)
            definition["rules"] = std::move(rules);
        all["flag-" + std::to_string(f)] = std::move(definition);
    }
    return all;
}

void bulk(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const json flags = flagsOf(count, 1);
    const flagdata::User user = benchUser();
    qobench::timePair(
        state,
        [&] {
            flagdata::Values floor;
            for (const auto& item : flags.items())
                floor.emplace_hint(floor.end(), item.key(), item.value()["value"]);
            benchmark::DoNotOptimize(floor);
        },
        [&] {
            flagdata::Values values = flagdata::evaluate(flags, user);
            benchmark::DoNotOptimize(values);
        },
        4);
    state.counters["flags"] = count;
    state.counters["per_flag_ns"] = state.counters["measured_ns"] / count;
}

void rules(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const json withRules = flagsOf(1, count);
    const json without = flagsOf(1, 0);
    const flagdata::User user = benchUser();
    const std::string key = "flag-0";
    qobench::timePair(
        state,
        [&] {
            auto got = flagdata::evaluate(without, key, user);
            benchmark::DoNotOptimize(got);
        },
        [&] {
            auto got = flagdata::evaluate(withRules, key, user);
            benchmark::DoNotOptimize(got);
        },
        16);
    state.counters["rules"] = count;
    state.counters["per_rule_ns"] =
        (state.counters["measured_ns"] - state.counters["base_ns"]) / count;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("evaluator/flags", bulk)->Arg(10)->Arg(100)->Arg(1000);
    benchmark::RegisterBenchmark("evaluator/rules", rules)->Arg(1)->Arg(10)->Arg(100);
    return qobench::runBenchmarks(argc, argv);
}
