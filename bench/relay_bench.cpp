// The SDK log relay beside the least its job can cost, and beside a peer that does the same job:
// - a dropped repeat against one mutex and one string compare;
// - a new line against the fair floor: what any correct relay does for a line it has not just
//   seen (measure it; under one lock compare it with the remembered line, copy it into the
//   remembered line and compose the prefixed line; call the host log), and, for reference,
//   against the host log sink called directly behind an empty critical section;
// - both against spdlog's duplicate filter (dup_filter_sink_mt) through an spdlog logger, over a
//   null sink and over a sink that writes into the host log, which keeps its entries in the
//   capturing rows.
// Every side is reached the same way, through a pointer to a function taking the SDK's level and
// line, and gets the same 60-byte lines. On one thread each pair is timed in alternating batches,
// and the relay and the peer also at 4 and 16 threads in alternating phases: those figures are
// held to the goals. The same calls also run on 1, 4 and 16 threads logging at once, each program
// of its own, for the throughput curve.

#include <benchmark/benchmark.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dup_filter_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <QoBaseCore10/AppLog.h>
#include <QoBaseCore10/Standin.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/AllocCount.h"
#include "support/BenchClient.h"
#include "support/Pair.h"
#include "support/Run.h"

namespace {

// ---- the lines ----------------------------------------------------------------------------------

constexpr std::size_t kLineSize = 60;
constexpr std::string_view kPrefix = "LaunchDarkly: ";

// An ordinary SDK line: none of the phrases that throttle, fall back or raise the severity, so
// that a repeat is dropped and nothing else, and a level-5 line is searched for the curl phrase
// without finding it.
const std::string kRepeatLine = "LDi_bgeventsthread: event processor has nothing to flush yet";
static_assert(sizeof("LDi_bgeventsthread: event processor has nothing to flush yet") - 1 ==
              kLineSize);

// Two new lines per thread, sent alternately, so that every call brings a line that no side has
// just seen, also while other threads log theirs.
struct ThreadLines {
    std::string line[2];
    const char* text[2];
    std::string prefixed[2];  // for sinkLog, which is given them ready
};
ThreadLines linesFor(int thread) {
    ThreadLines lines;
    char number[8];
    std::snprintf(number, sizeof number, "%02d", thread % 100);
    for (int i = 0; i < 2; ++i) {
        lines.line[i] = std::string("LDi_fetchfeaturemap: flag set fetched for thread ") + number +
                        (i == 0 ? ", round A" : ", round B");
        lines.text[i] = lines.line[i].c_str();
        lines.prefixed[i] = std::string(kPrefix) + lines.line[i];
    }
    return lines;
}

// Logged through a side before it is timed. A side remembers the line it saw last from one run of
// a benchmark to the next, and a run whose first line repeated it would log one line fewer.
const std::string kOtherLine = "LDi_bench: a line no benchmark times, logged between runs";

// ---- the sides ----------------------------------------------------------------------------------

using LogCall = void (*)(int level, const char* text);

// Every side is called through a pointer the compiler cannot see through, as the SDK calls the
// relay: none gets inlined into its batch loop while another does not.
LogCall opaque(LogCall call) {
    benchmark::DoNotOptimize(call);
    return call;
}

LogCall relayCall(benchmark::State& state) {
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
    return opaque(logger);
}

// The fair floor. Its host log call is made under its lock, which lets it compose into one buffer
// of its own instead of one per thread; on one thread that costs nothing either way.
struct Floor {
    std::mutex mutex;
    std::string remembered;
    std::string composed{kPrefix};
};
Floor& theFloor() {
    static Floor* const floor = new Floor;
    return *floor;
}

void copyAt(std::string& text, std::size_t offset, const char* line, std::size_t size) {
    text.resize(offset + size);
    std::memcpy(text.data() + offset, line, size);
}

void floorLog(int, const char* text) {
    const std::size_t size = std::strlen(text);
    Floor& floor = theFloor();
    std::lock_guard<std::mutex> lock(floor.mutex);
    if (floor.remembered.size() == size && std::memcmp(floor.remembered.data(), text, size) == 0) {
        return;
    }
    copyAt(floor.remembered, 0, text, size);
    copyAt(floor.composed, kPrefix.size(), text, size);
    Qo::AppLogMgr::get().appLog(Qo::AppLogDetail, floor.composed);
}

// The first baseline, kept for reference: the line already prefixed, an empty critical section
// and the host log. What it leaves out (the length, the compare, both copies) no relay can skip.
std::mutex g_sinkLock;
thread_local const ThreadLines* t_sinkLines = nullptr;  // the calling thread's, set beforehand
void sinkLog(int, const char* text) {
    const ThreadLines& lines = *t_sinkLines;
    { std::lock_guard<std::mutex> lock(g_sinkLock); }
    Qo::AppLogMgr::get().appLog(Qo::AppLogDetail, lines.prefixed[text == lines.text[1] ? 1 : 0]);
}

// A repeat's own baseline: the lock and the compare that tell it apart.
std::mutex g_repeatLock;
std::string g_repeatRemembered = kRepeatLine;
void rememberedLog(int, const char* text) {
    std::lock_guard<std::mutex> lock(g_repeatLock);
    bool repeated = g_repeatRemembered == text;
    benchmark::DoNotOptimize(repeated);
}

// ---- the peer -----------------------------------------------------------------------------------

// Writes each line the filter lets through into the host log, prefixed as the relay writes it, so
// that over this sink the peer ends in the same log as the relay: one that keeps its entries (or
// only counts them), with the same entries. Composes into a buffer of its own, under its lock.
class HostLogSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        copyAt(m_text, kPrefix.size(), msg.payload.data(), msg.payload.size());
        Qo::AppLogMgr::get().appLog(Qo::AppLogDetail, m_text);
    }
    void flush_() override {}

private:
    std::string m_text{kPrefix};
};

// The filter drops a line equal to the one before it within the duration, here longer than any
// run, so that it drops every repeat as the relay does.
struct Peer {
    explicit Peer(std::shared_ptr<spdlog::sinks::sink> sink)
        : filter(std::make_shared<spdlog::sinks::dup_filter_sink_mt>(std::chrono::hours(24))),
          logger("peer", filter) {
        filter->add_sink(std::move(sink));
        logger.set_level(spdlog::level::trace);
    }
    std::shared_ptr<spdlog::sinks::dup_filter_sink_mt> filter;
    spdlog::logger logger;
};

// Never destroyed, like the relay's state.
Peer& nullPeer() {
    static Peer* const peer = new Peer(std::make_shared<spdlog::sinks::null_sink_mt>());
    return *peer;
}
Peer& hostLogPeer() {
    static Peer* const peer = new Peer(std::make_shared<HostLogSink>());
    return *peer;
}

// The peer logs at info whatever the SDK's level: it looks for no phrase.
void nullPeerLog(int, const char* text) {
    nullPeer().logger.log(spdlog::level::info, spdlog::string_view_t(text));
}
void hostLogPeerLog(int, const char* text) {
    hostLogPeer().logger.log(spdlog::level::info, spdlog::string_view_t(text));
}

bool isPeer(LogCall call) {
    return call == nullPeerLog || call == hostLogPeerLog;
}

// The peer over the host log sink writes every new line and drops every repeat, or its figures
// would not measure the same job. Checked once, before any peer figure is taken.
bool peerDoesTheJob(benchmark::State& state) {
    static const bool ok = [] {
        const ThreadLines lines = linesFor(99);
        Qo::standin::setLogCapture(true);
        Qo::standin::clearLog();
        for (int i = 0; i < 4; ++i) {
            hostLogPeerLog(4, lines.text[i & 1]);
        }
        for (int i = 0; i < 3; ++i) {
            hostLogPeerLog(4, kRepeatLine.c_str());
        }
        const auto entries = Qo::standin::logEntries();
        Qo::standin::clearLog();
        Qo::standin::setLogCapture(false);
        return entries.size() == 5 && entries[0].text == lines.prefixed[0] &&
               entries[4].text == std::string(kPrefix) + kRepeatLine;
    }();
    if (!ok) {
        state.SkipWithError("the peer did not log new lines and drop repeats as expected");
    }
    return ok;
}

// ---- checks common to every benchmark -----------------------------------------------------------

// The host log keeps its entries (capture) or only counts them. A kept log is emptied now and
// then, so that it does not grow without bound (the batch that empties it is one the median
// leaves out); emptying it also resets its count, so the entries it held are added up here.
class LogMode {
public:
    explicit LogMode(bool capture) : m_capture(capture) {
        Qo::standin::setLogCapture(capture);
        Qo::standin::clearLog();
    }
    ~LogMode() {
        Qo::standin::clearLog();
        Qo::standin::setLogCapture(false);
    }
    LogMode(const LogMode&) = delete;
    LogMode& operator=(const LogMode&) = delete;

    // Called by one thread only. While others log, an entry they make between the count and the
    // emptying is not added up: the count is then exact only for that one thread's run.
    void emptyNowAndThen() {
        if (m_capture && ++m_calls % (1 << 13) == 0) {
            m_emptied += Qo::standin::logCount();
            Qo::standin::clearLog();
        }
    }
    // Empties a kept log now, while nothing else logs; the count stays exact.
    void empty() {
        if (m_capture) {
            m_emptied += Qo::standin::logCount();
            Qo::standin::clearLog();
        }
    }
    // Entries the host log received since this mode was set.
    std::uint64_t received() const { return m_emptied + Qo::standin::logCount(); }
    bool capture() const { return m_capture; }

private:
    bool m_capture;
    std::uint64_t m_calls = 0;
    std::uint64_t m_emptied = 0;
};

// Lines that reached the host log, and the relay's pauses, from the start of a benchmark: one that
// strays off the path it measures reports an error instead of a figure. `exact`: false where
// other threads logged while the log was emptied, which can only lose entries from the count.
void expectLogged(benchmark::State& state, const LogMode& mode, std::uint64_t pausesBefore,
                  std::uint64_t entries, bool exact = true) {
    const std::uint64_t received = mode.received();
    if (qobench::pausesRequested() != pausesBefore) {
        state.SkipWithError("the relay paused: this measures throttling, not the drop");
    } else if (exact ? received != entries : received > entries) {
        state.SkipWithError(("host log received " + std::to_string(received) + " entries, " +
                             (exact ? "expected " : "expected at most ") + std::to_string(entries))
                                .c_str());
    }
}

// ---- one thread, alternating batches ------------------------------------------------------------

// A side of a pair: a log call and the lines it alternates between.
struct Side {
    LogCall call;
    int level;
    const char* text[2];
    bool logs;  // whether each call reaches the host log
};

// Times `base` against `measured` (see support/Pair.h), counting the allocations of one call of
// each, and checks afterwards that the host log received exactly the lines the sides logged.
// `first` is logged through both before anything is counted: the repeated line, or kOtherLine.
void timeSides(benchmark::State& state, const Side& base, const Side& measured, bool capture,
               const char* first) {
    base.call(4, first);
    measured.call(4, first);
    LogMode mode(capture);
    const std::uint64_t pausesBefore = qobench::pausesRequested();
    std::uint64_t logged = 0;
    auto sideCall = [&](const Side& side) {
        unsigned i = 0;
        return [&side, &logged, &mode, i]() mutable {
            side.call(side.level, side.text[++i & 1]);
            logged += side.logs ? 1 : 0;
            mode.emptyNowAndThen();
        };
    };
    auto baseCall = sideCall(base);
    auto measuredCall = sideCall(measured);
    const auto counts = qobench::pairedAllocationsPerCall(baseCall, measuredCall);
    state.counters["sdk_allocs"] = static_cast<double>(counts.first);
    state.counters["allocs"] = static_cast<double>(counts.second);
    qobench::timePair(state, baseCall, measuredCall);
    expectLogged(state, mode, pausesBefore, logged);
}

void repeatPair(benchmark::State& state, LogCall base) {
    LogCall relay = relayCall(state);
    if (relay == nullptr || (isPeer(base) && !peerDoesTheJob(state))) {
        return;
    }
    // The line becomes the remembered one on both sides first; from then on each call is a repeat.
    const char* line = kRepeatLine.c_str();
    timeSides(state, {opaque(base), 4, {line, line}, false}, {relay, 4, {line, line}, false}, false,
              line);
}

// `level`: the relay's level; the floor, the sink and the peer log at detail or info whatever it
// is, since none of them looks for the curl phrase.
void newLinePair(benchmark::State& state, LogCall base, int level, bool capture) {
    LogCall relay = relayCall(state);
    if (relay == nullptr || (isPeer(base) && !peerDoesTheJob(state))) {
        return;
    }
    const ThreadLines lines = linesFor(0);
    t_sinkLines = &lines;
    const Side baseSide{opaque(base), 4, {lines.text[0], lines.text[1]}, base != nullPeerLog};
    const Side relaySide{relay, level, {lines.text[0], lines.text[1]}, true};
    timeSides(state, baseSide, relaySide, capture, kOtherLine.c_str());
    t_sinkLines = nullptr;
    if (state.error_occurred()) {
        return;
    }
    // Counting alone does not show what was logged: one more new line, kept this time.
    const ThreadLines other = linesFor(98);
    Qo::standin::setLogCapture(true);
    relay(level, other.text[0]);
    const auto entries = Qo::standin::logEntries();
    Qo::standin::setLogCapture(capture);
    if (entries.empty() || entries.back().text != other.prefixed[0] ||
        entries.back().type != Qo::AppLogDetail) {
        state.SkipWithError("the relay did not log the new line as expected");
    }
}

// ---- 4 and 16 threads, alternating phases -------------------------------------------------------

// The one-thread pairs' counterpart with threads: the peer against the relay in alternating
// phases (see support/Pair.h), each thread bringing lines of its own, or all the repeated line.
// A kept log is emptied between phases, while no thread logs, so the count stays exact.
void threadedPeerPair(benchmark::State& state, LogCall peer, bool newLines, bool capture,
                      int threads) {
    LogCall relay = relayCall(state);
    if (relay == nullptr || !peerDoesTheJob(state)) {
        return;
    }
    peer = opaque(peer);
    std::vector<ThreadLines> lines;
    for (int t = 0; t < threads; ++t) {
        lines.push_back(linesFor(t));
        if (!newLines) {
            lines.back().text[0] = lines.back().text[1] = kRepeatLine.c_str();
        }
    }
    // Each thread's own count, on a cache line of its own, for its lines to alternate.
    struct alignas(64) Next {
        unsigned i = 0;
    };
    std::vector<Next> next(static_cast<std::size_t>(threads));
    const char* first = newLines ? kOtherLine.c_str() : kRepeatLine.c_str();
    peer(4, first);
    relay(4, first);
    LogMode mode(capture);
    const std::uint64_t pausesBefore = qobench::pausesRequested();
    const int batch = newLines ? 1000 : 4000;
    const LogCall sides[2] = {peer, relay};
    qobench::timeThreadedPair(
        state, threads, batch,
        [&](int side, int thread) {
            const ThreadLines& own = lines[static_cast<std::size_t>(thread)];
            sides[side](4, own.text[++next[static_cast<std::size_t>(thread)].i & 1]);
        },
        [&] { mode.empty(); });
    const std::uint64_t calls = static_cast<std::uint64_t>(state.iterations()) *
                                static_cast<std::uint64_t>(threads) *
                                static_cast<std::uint64_t>(batch);
    const bool peerLogs = peer == hostLogPeerLog;
    expectLogged(state, mode, pausesBefore, newLines ? calls * (peerLogs ? 2 : 1) : 0);
}

// ---- 1, 4 and 16 threads ------------------------------------------------------------------------

// Every thread logs through `call`; thread 0 prepares and checks. `lines`: each thread's own two
// new lines, or the one repeated line for all.
void threaded(benchmark::State& state, LogCall call, bool newLines, bool capture, bool logs) {
    const bool relay = call == nullptr;
    if (relay) {
        call = relayCall(state);
        if (call == nullptr) {
            return;
        }
    } else {
        call = opaque(call);
        if (isPeer(call) && !peerDoesTheJob(state)) {
            return;
        }
    }
    ThreadLines lines = linesFor(state.thread_index());
    if (!newLines) {
        lines.text[0] = lines.text[1] = kRepeatLine.c_str();
    }
    t_sinkLines = &lines;
    std::unique_ptr<LogMode> mode;
    std::uint64_t pausesBefore = 0;
    if (state.thread_index() == 0) {
        // Runs before any thread enters its loop.
        call(4, newLines ? kOtherLine.c_str() : kRepeatLine.c_str());
        mode = std::make_unique<LogMode>(capture);
        pausesBefore = qobench::pausesRequested();
    }
    unsigned i = 0;
    for (auto _ : state) {
        call(4, lines.text[++i & 1]);
        if (mode) {
            mode->emptyNowAndThen();
        }
    }
    state.SetItemsProcessed(state.iterations());
    t_sinkLines = nullptr;
    if (mode) {
        // Every thread has left its loop by now.
        const std::uint64_t calls = static_cast<std::uint64_t>(state.iterations()) *
                                    static_cast<std::uint64_t>(state.threads());
        expectLogged(state, *mode, pausesBefore, newLines && logs ? calls : 0,
                     !capture || state.threads() == 1);
    }
}

void threads(benchmark::internal::Benchmark* b) {
    for (int n : {1, 4, 16}) {
        b->Threads(n);
    }
    b->UseRealTime();
}

template <typename... Args>
void registerThreaded(const char* name, Args... args) {
    threads(benchmark::RegisterBenchmark(name, threaded, args...));
}

}  // namespace

int main(int argc, char** argv) {
    // name, call (null: the relay), new lines, capture, reaches the host log
    registerThreaded("relay/repeat/baseline", rememberedLog, false, false, false);
    registerThreaded("relay/repeat/wrapper", LogCall{}, false, false, false);
    registerThreaded("relay/repeat/peer", nullPeerLog, false, false, false);
    registerThreaded("relay/newline/baseline", sinkLog, true, false, true);
    registerThreaded("relay/newline/floor", floorLog, true, false, true);
    registerThreaded("relay/newline/wrapper", LogCall{}, true, false, true);
    registerThreaded("relay/newline/peer", nullPeerLog, true, false, false);
    registerThreaded("relay/newline-captured/floor", floorLog, true, true, true);
    registerThreaded("relay/newline-captured/wrapper", LogCall{}, true, true, true);
    registerThreaded("relay/newline-captured/peer", hostLogPeerLog, true, true, true);

    benchmark::RegisterBenchmark("relay/repeat/pair", repeatPair, rememberedLog);
    benchmark::RegisterBenchmark("relay/repeat/vs-peer", repeatPair, nullPeerLog);
    benchmark::RegisterBenchmark("relay/newline/vs-floor/level:4", newLinePair, floorLog, 4, false);
    benchmark::RegisterBenchmark("relay/newline/vs-floor/level:5", newLinePair, floorLog, 5, false);
    benchmark::RegisterBenchmark("relay/newline/pair", newLinePair, sinkLog, 4, false);
    benchmark::RegisterBenchmark("relay/newline/vs-peer", newLinePair, nullPeerLog, 4, false);
    benchmark::RegisterBenchmark("relay/newline-captured/vs-floor", newLinePair, floorLog, 4, true);
    benchmark::RegisterBenchmark("relay/newline-captured/pair", newLinePair, sinkLog, 4, true);
    benchmark::RegisterBenchmark("relay/newline-captured/vs-peer", newLinePair, hostLogPeerLog, 4,
                                 true);
    for (int threads : {4, 16}) {
        const std::string suffix = "/threads:" + std::to_string(threads);
        // Real time: the timing thread sleeps through the phases it times.
        benchmark::RegisterBenchmark(("relay/newline/vs-peer" + suffix).c_str(), threadedPeerPair,
                                     nullPeerLog, true, false, threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("relay/newline-captured/vs-peer" + suffix).c_str(),
                                     threadedPeerPair, hostLogPeerLog, true, true, threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("relay/repeat/vs-peer" + suffix).c_str(), threadedPeerPair,
                                     nullPeerLog, false, false, threads)
            ->UseRealTime();
    }

    return qobench::runBenchmarks(argc, argv);
}
