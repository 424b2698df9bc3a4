// The flag evaluator alone, without an SDK or a service around it, on the compiled flags that
// parse() and load() keep.
//
// evaluator/flags/N evaluates N flags of one rule each for one user (the bulk evaluation the
// in-process service makes on every change), beside the floor any bulk evaluation pays: copying N
// values into the result map. evaluator/flags-from-json/1000 is the same evaluation from the JSON
// definitions, beside the compiled one. evaluator/rules/OP/R evaluates one flag whose R rules of
// operator OP all fail, so that every rule is checked, beside the same flag without rules;
// per_rule_ns is the difference over R. All are timed in alternating batches (support/Pair.h).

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
    user.custom = {{"plan", "free"}, {"build", 1234}, {"version", "2.1.0-rc.1"}};
    return user;
}

// A rule that the bench user fails after checking it against every listed value, for each
// operator family: equality, text, numbers, versions.
json failingRule(const std::string& op, int n) {
    const std::string i = std::to_string(n);
    if (op == "starts_with")
        return {{"attribute", "email"},
                {"op", op},
                {"values", {"admin-" + i + "@", "ops@"}},
                {"value", n}};
    if (op == "gte")
        return {{"attribute", "build"}, {"op", op}, {"values", {100000 + n}}, {"value", n}};
    if (op == "semver_gte")
        return {{"attribute", "version"}, {"op", op}, {"values", {"3." + i + ".0"}}, {"value", n}};
    return {{"attribute", "plan"}, {"in", {"gold-" + i, "team-" + i, "pro"}}, {"value", n}};
}

json flagsOf(int flags, int rulesEach, const std::string& op = "in") {
    json all = json::object();
    for (int f = 0; f < flags; ++f) {
        json rules = json::array();
        for (int r = 0; r < rulesEach; ++r)
            rules.push_back(failingRule(op, r));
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
    const flagdata::FlagSet set = flagdata::compile(flags);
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
            flagdata::Values values = flagdata::evaluate(set, user);
            benchmark::DoNotOptimize(values);
        },
        4);
    state.counters["flags"] = count;
    state.counters["per_flag_ns"] = state.counters["measured_ns"] / count;
}

// The same bulk evaluation from the JSON definitions, which compiles them on every call, against
// the compiled flags: what a caller that has not kept the FlagSet pays.
void bulkFromJson(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const json flags = flagsOf(count, 1);
    const flagdata::FlagSet set = flagdata::compile(flags);
    const flagdata::User user = benchUser();
    qobench::timePair(
        state,
        [&] {
            flagdata::Values values = flagdata::evaluate(set, user);
            benchmark::DoNotOptimize(values);
        },
        [&] {
            flagdata::Values values = flagdata::evaluate(flags, user);
            benchmark::DoNotOptimize(values);
        },
        4);
}

void rules(benchmark::State& state, const std::string& op) {
    const int count = static_cast<int>(state.range(0));
    const flagdata::FlagSet withRules = flagdata::compile(flagsOf(1, count, op));
    const flagdata::FlagSet without = flagdata::compile(flagsOf(1, 0));
    const flagdata::User user = benchUser();
    const std::string key = "flag-0";
    if (withRules.size() != 1 || flagdata::evaluate(withRules, key, user)->value != 0) {
        state.SkipWithError("the rules do not all fail");
        return;
    }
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
    benchmark::RegisterBenchmark("evaluator/flags-from-json", bulkFromJson)->Arg(1000);
    for (const char* op : {"in", "starts_with", "gte", "semver_gte"})
        benchmark::RegisterBenchmark((std::string("evaluator/rules/") + op).c_str(), rules,
                                     std::string(op))
            ->Arg(1)
            ->Arg(10)
            ->Arg(100);
    return qobench::runBenchmarks(argc, argv);
}
