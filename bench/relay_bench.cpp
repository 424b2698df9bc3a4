// The SDK log relay beside the least its job can cost:
// - a dropped repeat against one mutex and one string compare;
// - a new line against the host log sink called directly behind one mutex.
// On one thread each pair is timed in alternating batches (the figures held to the goals); the
// same pairs also run on 1 to 16 threads logging at once, for the throughput curve. The relay is
// reached exactly as the SDK reaches it: through the logger the start installed.

#include <benchmark/benchmark.h>

#include <QoBaseCore10/AppLog.h>
#include <QoBaseCore10/Standin.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/AllocCount.h"
#include "support/BenchClient.h"
#include "support/Pair.h"

namespace {

// An ordinary SDK line: none of the phrases that throttle, fall back or raise the severity, so
// that a repeat is dropped and nothing else.
constexpr int kLevel = LD_LOG_INFO;
const std::string kRepeatLine =
    "LDi_bgeventsthread: event processor has nothing to flush, next flush in 30000 ms";

// Two new lines per thread, sent alternately, so that every call brings a line the relay has not
// just seen, also while other threads log theirs.
struct ThreadLines {
    std::string line[2];
    std::string prefixed[2];
};
ThreadLines linesFor(int thread) {
    ThreadLines lines;
    for (int i = 0; i < 2; ++i) {
        lines.line[i] = "LDi_fetchfeaturemap: flag set fetched for thread " +
                        std::to_string(thread) + (i == 0 ? ", round even" : ", round odd ");
        lines.prefixed[i] = "LaunchDarkly: " + lines.line[i];
    }
    return lines;
}

LDLogCallback relay(benchmark::State& state) {
    if (!qobench::startError().empty()) {
        state.SkipWithError(qobench::startError().c_str());
        return nullptr;
    }
    LDLogCallback logger = ldstandin::installedLogger();
    if (logger == nullptr) {
        state.SkipWithError("the start installed no SDK logger");
        return nullptr;
    }
    // Every benchmark thread is an SDK thread: none is the host's UI thread.
    Qo::standin::setUIThread(std::thread::id());
    return logger;
}

// The lock the relay cannot do without, shared by every thread of a baseline.
std::mutex g_baselineLock;
std::string g_baselineRemembered;

void finish(benchmark::State& state, std::size_t logCountBefore, std::uint64_t pausesBefore,
            std::size_t expectedEntries) {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) {
        return;
    }
    if (qobench::pausesRequested() != pausesBefore) {
        state.SkipWithError("the relay paused: this measures throttling, not the drop");
    } else if (Qo::standin::logCount() - logCountBefore != expectedEntries) {
        state.SkipWithError(("host log received " +
                             std::to_string(Qo::standin::logCount() - logCountBefore) +
                             " entries, expected " + std::to_string(expectedEntries))
                                .c_str());
    }
}

// ---- dropped repeat -----------------------------------------------------------------------------

void relayRepeat(benchmark::State& state) {
    LDLogCallback logger = relay(state);
    if (logger == nullptr) {
        return;
    }
    std::size_t logBefore = 0;
    std::uint64_t pausesBefore = 0;
    if (state.thread_index() == 0) {
        // Runs before any thread enters its loop: the line is the remembered one from here on.
        logger(kLevel, kRepeatLine.c_str());
        state.counters["allocs"] =
            qobench::allocationsPerCall([&] { logger(kLevel, kRepeatLine.c_str()); });
        logBefore = Qo::standin::logCount();
        pausesBefore = qobench::pausesRequested();
    }
    const char* line = kRepeatLine.c_str();
    for (auto _ : state) {
        logger(kLevel, line);
    }
    finish(state, logBefore, pausesBefore, 0);
}

void baselineRepeat(benchmark::State& state) {
    const char* line = kRepeatLine.c_str();
    auto call = [&] {
        std::lock_guard<std::mutex> lock(g_baselineLock);
        bool repeated = g_baselineRemembered == line;
        benchmark::DoNotOptimize(repeated);
    };
    if (state.thread_index() == 0) {
        {
            std::lock_guard<std::mutex> lock(g_baselineLock);
            g_baselineRemembered = kRepeatLine;
        }
        state.counters["allocs"] = qobench::allocationsPerCall(call);
    }
    for (auto _ : state) {
        call();
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- new line -----------------------------------------------------------------------------------

void relayNewLine(benchmark::State& state) {
    LDLogCallback logger = relay(state);
    if (logger == nullptr) {
        return;
    }
    const ThreadLines lines = linesFor(state.thread_index());
    const char* line[2] = {lines.line[0].c_str(), lines.line[1].c_str()};
    std::size_t logBefore = 0;
    std::uint64_t pausesBefore = 0;
    unsigned i = 0;
    if (state.thread_index() == 0) {
        state.counters["allocs"] =
            qobench::allocationsPerCall([&] { logger(kLevel, line[++i & 1]); });
        logBefore = Qo::standin::logCount();
        pausesBefore = qobench::pausesRequested();
    }
    for (auto _ : state) {
        logger(kLevel, line[++i & 1]);
    }
    finish(
        state, logBefore, pausesBefore,
        static_cast<std::size_t>(state.iterations()) * static_cast<std::size_t>(state.threads()));
}

void sinkNewLine(benchmark::State& state) {
    const ThreadLines lines = linesFor(state.thread_index());
    unsigned i = 0;
    auto call = [&] {
        { std::lock_guard<std::mutex> lock(g_baselineLock); }
        Qo::AppLogMgr::get().appLog(Qo::AppLogDetail, lines.prefixed[++i & 1]);
    };
    if (state.thread_index() == 0) {
        state.counters["allocs"] = qobench::allocationsPerCall(call);
    }
    for (auto _ : state) {
        call();
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- one thread, alternating batches ------------------------------------------------------------

// The goal figures: each pair timed in alternating batches on one thread (see support/Pair.h).
void repeatPair(benchmark::State& state) {
    LDLogCallback logger = relay(state);
    if (logger == nullptr) {
        return;
    }
    logger(kLevel, kRepeatLine.c_str());
    {
        std::lock_guard<std::mutex> lock(g_baselineLock);
        g_baselineRemembered = kRepeatLine;
    }
    const std::size_t logBefore = Qo::standin::logCount();
    const std::uint64_t pausesBefore = qobench::pausesRequested();
    const char* line = kRepeatLine.c_str();
    auto remembered = [line] {
        std::lock_guard<std::mutex> lock(g_baselineLock);
        bool repeated = g_baselineRemembered == line;
        benchmark::DoNotOptimize(repeated);
    };
    auto relayed = [logger, line] { logger(kLevel, line); };
    const auto counts = qobench::pairedAllocationsPerCall(remembered, relayed);
    state.counters["sdk_allocs"] = static_cast<double>(counts.first);
    state.counters["allocs"] = static_cast<double>(counts.second);
    qobench::timePair(state, remembered, relayed);
    finish(state, logBefore, pausesBefore, 0);
}

// `capture`: the log keeps every entry, as a host log keeps what it is given, and is emptied now
// and then so that it does not grow without bound (the batch that empties it is one the median
// leaves out). Otherwise the log only counts its entries.
void newLinePair(benchmark::State& state, bool capture) {
    LDLogCallback logger = relay(state);
    if (logger == nullptr) {
        return;
    }
    const ThreadLines lines = linesFor(0);
    const char* line[2] = {lines.line[0].c_str(), lines.line[1].c_str()};
    Qo::standin::setLogCapture(capture);
    Qo::standin::clearLog();
    unsigned i = 0;
    unsigned j = 0;
    std::uint64_t calls = 0;
    auto emptyNowAndThen = [&] {
        if (capture && ++calls % (1 << 13) == 0) {
            Qo::standin::clearLog();
        }
    };
    auto sink = [&] {
        { std::lock_guard<std::mutex> lock(g_baselineLock); }
        Qo::AppLogMgr::get().appLog(Qo::AppLogDetail, lines.prefixed[++i & 1]);
        emptyNowAndThen();
    };
    auto relayed = [&] {
        logger(kLevel, line[++j & 1]);
        emptyNowAndThen();
    };
    const auto counts = qobench::pairedAllocationsPerCall(sink, relayed);
    state.counters["sdk_allocs"] = static_cast<double>(counts.first);
    state.counters["allocs"] = static_cast<double>(counts.second);
    if (capture) {
        const auto entries = Qo::standin::logEntries();
        if (entries.size() < 2 || entries.back().text != lines.prefixed[j & 1]) {
            state.SkipWithError("the relay did not log the new line as expected");
            return;
        }
    }
    qobench::timePair(state, sink, relayed);
    Qo::standin::clearLog();
    Qo::standin::setLogCapture(false);
}

void threads(benchmark::internal::Benchmark* b) {
    for (int n : {1, 2, 4, 8, 16}) {
        b->Threads(n);
    }
    b->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    threads(benchmark::RegisterBenchmark("relay/repeat/baseline", baselineRepeat));
    threads(benchmark::RegisterBenchmark("relay/repeat/wrapper", relayRepeat));
    threads(benchmark::RegisterBenchmark("relay/newline/baseline", sinkNewLine));
    threads(benchmark::RegisterBenchmark("relay/newline/wrapper", relayNewLine));
    benchmark::RegisterBenchmark("relay/repeat/pair", repeatPair);
    benchmark::RegisterBenchmark("relay/newline/pair", newLinePair, false);
    benchmark::RegisterBenchmark("relay/newline-captured/pair", newLinePair, true);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
