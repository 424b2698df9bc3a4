#!/usr/bin/env python3
"""Summary of one bench run: ratios of medians against their same-process baselines, and the
allocations per call, with the goals and bounds they are held to.

Usage: summarize.py <results-dir> [--markdown <file>]
Exit status 1 when an allocation bound is exceeded or a benchmark reported an error; timing goals
are reported, never enforced (the machine may be loaded).
"""

import json
import os
import platform
import statistics
import subprocess
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# The typed reads' stretch goal, beside their goal of 1.05.
STRETCH_READS = 1.04


def load(results_dir):
    """Medians by run name. A program run in several processes gives one median per process; the
    summary takes the median of those, so that one process's luck in memory layout does not decide
    a ratio."""
    per_process, errors = {}, []
    for name in sorted(os.listdir(results_dir)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(results_dir, name)) as f:
            data = json.load(f)
        found = {}
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                errors.append("%s: %s" % (b.get("run_name", b["name"]), b.get("error_message", "")))
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
                found[b["run_name"]] = b
            elif b.get("run_type") == "iteration" and b.get("repetitions", 1) <= 1:
                found.setdefault(b["run_name"], b)
        for run_name, b in found.items():
            per_process.setdefault(run_name, []).append(b)
    medians = {}
    for run_name, runs in per_process.items():
        merged = dict(runs[0])
        for key, value in runs[0].items():
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                merged[key] = statistics.median(r[key] for r in runs if key in r)
        merged["processes"] = len(runs)
        merged["per_process"] = runs
        medians[run_name] = merged
    return medians, sorted(set(errors))


def ns(b, key="cpu_time"):
    return b[key] * UNIT_NS[b.get("time_unit", "ns")]


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        load = "%.1f %.1f %.1f" % os.getloadavg()
    except OSError:
        load = "unknown"
    try:
        compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout
        compiler = compiler.splitlines()[0] if compiler else "unknown"
    except OSError:
        compiler = "unknown"
    return [("CPU", cpu), ("nproc", str(os.cpu_count())), ("load average", load),
            ("kernel", platform.release()), ("compiler", compiler)]


class Report:
    def __init__(self):
        self.lines = []  # (kind, payload): ("h", title) or ("t", (header, rows)) or ("p", text)
        self.failed = False

    def heading(self, title):
        self.lines.append(("h", title))

    def table(self, header, rows):
        self.lines.append(("t", (header, rows)))

    def para(self, text):
        self.lines.append(("p", text))

    def text(self):
        out = []
        for kind, payload in self.lines:
            if kind == "h":
                out += ["", payload, "-" * len(payload)]
            elif kind == "p":
                out.append(payload)
            else:
                header, rows = payload
                widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
                fmt = "  ".join("%%-%ds" % w for w in widths)
                out.append(fmt % tuple(header))
                out.append(fmt % tuple("-" * w for w in widths))
                out += [fmt % tuple(str(c) for c in r) for r in rows]
        return "\n".join(out) + "\n"

    def markdown(self):
        out = []
        for kind, payload in self.lines:
            if kind == "h":
                out += ["", "#### " + payload, ""]
            elif kind == "p":
                out += [payload, ""]
            else:
                header, rows = payload
                out.append("| " + " | ".join(header) + " |")
                out.append("|" + "|".join("---" for _ in header) + "|")
                out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
                out.append("")
        return "\n".join(out) + "\n"


def verdict(value, limit):
    return "ok" if value <= limit else "MISS"


def fmt_ns(v):
    return "%.1f" % v if v < 1000 else "%.0f" % v


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    results_dir = sys.argv[1]
    markdown_out = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--markdown" else None
    m, errors = load(results_dir)
    r = Report()

    r.heading("Machine")
    r.table(["", "value"], machine())

    def counter(name, key):
        b = m.get(name)
        return None if b is None or key not in b else b[key]

    # ---- typed reads ----------------------------------------------------------------------------
    r.heading("Typed reads: the wrapper against the direct SDK call, alternating batches")
    rows = []
    for label, pair, goal in [("bool", "bool", 1.05), ("isFlagEnabled", "isFlagEnabled", 1.05),
                              ("int", "int", 1.05), ("double", "double", 1.05),
                              ("string", "string", None), ("JSON", "json", None),
                              ("JSON, against SDK + host node", "json-node", None)]:
        name = "read/" + pair
        base, wrap, ratio = (counter(name, k) for k in ("base_ns", "measured_ns", "ratio"))
        goal_text = "-" if goal is None else "<= %.2f" % goal
        if ratio is None:
            rows.append([label, "-", "-", "-", "-", goal_text, "missing", "-"])
            continue
        ratios = [p["ratio"] for p in m[name]["per_process"] if "ratio" in p]
        spread = "%.3f..%.3f" % (min(ratios), max(ratios)) if len(ratios) > 1 else "-"
        rows.append([label, fmt_ns(base), fmt_ns(wrap), "%.3f" % ratio, spread, goal_text,
                     "-" if goal is None else verdict(ratio, goal),
                     "-" if goal is None else verdict(ratio, STRETCH_READS)])
    r.table(["read", "SDK ns", "wrapper ns", "ratio", "per process", "goal", "",
             "stretch <= %.2f" % STRETCH_READS], rows)

    # ---- allocations ----------------------------------------------------------------------------
    r.heading("Allocations per call: the wrapper's share is its count minus the SDK's")
    rows = []
    for label, pair, bound in [("bool", "bool", 0), ("isFlagEnabled", "isFlagEnabled", 0),
                               ("int", "int", 0), ("double", "double", 0),
                               ("string", "string", 1)]:
        sdk, wrap = counter("read/" + pair, "sdk_allocs"), counter("read/" + pair, "allocs")
        bound_text = "%d%s" % (bound, " string" if bound else "")
        if sdk is None or wrap is None:
            rows.append([label, "-", "-", "-", bound_text, "missing"])
            r.failed = True
            continue
        share = wrap - sdk
        ok = share <= bound
        r.failed |= not ok
        rows.append([label, "%d" % sdk, "%d" % wrap, "%d" % share, bound_text,
                     "ok" if ok else "OVER"])
    sdk, wrap = counter("read/json", "sdk_allocs"), counter("read/json", "allocs")
    node = counter("host/json-node-from-text", "allocs")
    if sdk is None or wrap is None or node is None:
        rows.append(["JSON", "-", "-", "-", "1 string + 1 node", "missing"])
        r.failed = True
    else:
        share = wrap - sdk
        beyond_node = share - node
        ok = beyond_node <= 1
        r.failed |= not ok
        rows.append(["JSON", "%d" % sdk, "%d" % wrap,
                     "%d: 1 node (%d inside it) + %d" % (share, node, beyond_node),
                     "1 string + 1 node", "ok" if ok else "OVER"])
    r.table(["read", "SDK", "wrapper", "wrapper's share", "bound", ""], rows)
    r.para("Counted by the bench binary's own operator new; the node's inside figure is the same "
           "node built from the same text alone.")

    # ---- relay ----------------------------------------------------------------------------------
    r.heading("Relay, one thread: against the least its job can cost, alternating batches")
    rows = []
    for label, name, base_label, goal in [
            ("dropped repeat", "relay/repeat/pair", "one mutex + string compare", 1.2),
            ("new line, level 4", "relay/newline/vs-floor/level:4", "fair floor", 1.3),
            ("new line, level 5", "relay/newline/vs-floor/level:5", "fair floor", 1.3),
            ("new line, level 4", "relay/newline/pair", "bare sink (reference)", None),
            ("new line, capturing log", "relay/newline-captured/vs-floor",
             "fair floor, capturing log", None),
            ("new line, capturing log", "relay/newline-captured/pair",
             "bare sink, capturing log (reference)", None)]:
        goal_text = "-" if goal is None else "<= %.2f" % goal
        base, wrap, ratio = (counter(name, k) for k in ("base_ns", "measured_ns", "ratio"))
        if ratio is None:
            rows.append([label, base_label, "-", "-", "-", goal_text, "missing", "-", "-"])
            continue
        a_base, a_wrap = counter(name, "sdk_allocs"), counter(name, "allocs")
        rows.append([label, base_label, fmt_ns(base), fmt_ns(wrap), "%.3f" % ratio, goal_text,
                     "-" if goal is None else verdict(ratio, goal),
                     "-" if a_base is None else "%d" % a_base,
                     "-" if a_wrap is None else "%d" % a_wrap])
    r.table(["path", "baseline", "baseline ns", "relay ns", "ratio", "goal", "",
             "baseline allocs/call", "relay allocs/call"], rows)
    r.para("The fair floor measures the line, takes one lock, compares it with the remembered "
           "line, copies it into the remembered line and composes the prefixed line, and calls "
           "the host log. The bare sink is the host log behind an empty critical section, given "
           "the line already prefixed. Allocation counts are each side's own, host log included "
           "(a capturing log copies every entry it keeps).")

    r.heading("Relay against spdlog's dup_filter_sink_mt, through an spdlog logger")
    rows = []
    for label, pair, sink, goals in [
            ("new line", "relay/newline/vs-peer", "null sink", {1: 0.65, 4: 1.0, 16: 1.0}),
            ("new line, capturing log", "relay/newline-captured/vs-peer",
             "sink into the host log", {1: 0.65, 4: 1.0, 16: 1.0}),
            ("dropped repeat", "relay/repeat/vs-peer", "null sink",
             {1: 0.30, 4: 0.30, 16: 0.30})]:
        for threads, goal in sorted(goals.items()):
            if threads == 1:
                name, how = pair, "alternating batches"
            else:
                name = "%s/threads:%d/real_time" % (pair, threads)
                how = "alternating phases"
            peer, relay, ratio = (counter(name, k) for k in ("base_ns", "measured_ns", "ratio"))
            if ratio is None:
                rows.append([label, sink, str(threads), how, "-", "-", "-", "<= %.2f" % goal,
                             "missing"])
                continue
            rows.append([label, sink, str(threads), how, fmt_ns(peer), fmt_ns(relay),
                         "%.3f" % ratio, "<= %.2f" % goal, verdict(ratio, goal)])
    r.table(["path", "peer's sink", "threads", "measured as", "peer ns/line", "relay ns/line",
             "ratio", "goal", ""], rows)
    r.para("With threads, every thread makes its calls of one side, then of the other, in phases "
           "started and waited for together; a line's time is its share of the phase, all "
           "threads together, and includes the start and end of the phase (an upper bound for a "
           "side as fast as the relay's repeat). Over the sink into the host log the peer writes "
           "the same entries into the same log as the relay, prefix included.")

    r.heading("Relay, 1 to 16 threads: throughput of all threads, million lines per second")
    rows = []
    columns = [("repeat", "baseline", "repeat: mutex + compare"), ("repeat", "wrapper", "relay"),
               ("repeat", "peer", "peer"), ("newline", "baseline", "new line: bare sink"),
               ("newline", "floor", "floor"), ("newline", "wrapper", "relay"),
               ("newline", "peer", "peer"), ("newline-captured", "floor", "capturing: floor"),
               ("newline-captured", "wrapper", "relay"), ("newline-captured", "peer", "peer")]
    threads_seen = sorted({b.get("threads", 1) for k, b in m.items()
                           if k.startswith("relay/") and "/real_time/" in k})
    for t in threads_seen:
        row = [str(t)]
        for path, who, _ in columns:
            b = m.get("relay/%s/%s/real_time/threads:%d" % (path, who, t))
            row.append("%.2f" % (b["items_per_second"] / 1e6) if b and "items_per_second" in b
                       else "-")
        rows.append(row)
    r.table(["threads"] + [c[2] for c in columns], rows)

    # ---- proxy ----------------------------------------------------------------------------------
    r.heading("Proxy: unchanged updateLDConfigProxyURI, alternating batches")
    rows = []
    for length in (20, 200):
        a, b = "proxy/%d/vs-fnv1a" % length, "proxy/%d/vs-lookup+fnv1a" % length
        if counter(a, "ratio") is None or counter(b, "ratio") is None:
            rows.append([str(length), "-", "-", "-", "-", "-", "-"])
            continue
        rows.append([str(length), fmt_ns(counter(a, "base_ns")), fmt_ns(counter(a, "measured_ns")),
                     "%.2f" % counter(a, "ratio"), fmt_ns(counter(b, "base_ns")),
                     "%.2f" % counter(b, "ratio"),
                     "%d" % (counter(b, "allocs") - counter(b, "sdk_allocs"))])
    r.table(["bytes", "FNV-1a ns", "wrapper ns", "vs FNV-1a", "lookup + FNV-1a ns",
             "vs lookup + FNV-1a", "allocs/call beyond the lookup"], rows)

    # ---- start-up -------------------------------------------------------------------------------
    r.heading("Start-up: construction until the client handle is set")
    s, w = m.get("startup/sdk"), m.get("startup/wrapper")
    if s and w:
        r.table(["stand-in SDK start us", "wrapper construction us", "ratio"],
                [["%.1f" % (ns(s, "real_time") / 1e3), "%.1f" % (ns(w, "real_time") / 1e3),
                  "%.2f" % (ns(w, "real_time") / ns(s, "real_time"))]])
    else:
        r.para("missing")

    # ---- network --------------------------------------------------------------------------------
    # Every figure here is against the floor of its own run: one bulk-evaluation round trip to
    # the same qo-flag-service on loopback, on a kept-alive connection (for the change figures,
    # after the same pause as each change).
    # Their run names carry what Google Benchmark appends (iterations:1000, min_time, ...).
    def run_named(prefix):
        return next((k for k in sorted(m) if k == prefix or k.startswith(prefix + "/")), prefix)

    r.heading("Network: change to listener, against one bulk round trip (the floor)")
    rows = []
    # The change over the stream is timed from when the service had the admin request (its log's
    # time), which is where the goal's floor of a push and a re-fetch starts; the same changes
    # timed from before the request was sent add its way to the service, and stand beside them.
    for label, name, prefix, goal in [
            ("over the change stream, from the service's change", "network/change-to-listener/sse",
             "from_change_", 3.0),
            ("over the change stream, from the request sent", "network/change-to-listener/sse", "",
             None),
            ("in-process, from the saved file", "network/change-to-listener/in-process", "", None)]:
        name = run_named(name)
        keys = ("floor_us", "floor_p99_us", prefix + "p50_us", prefix + "p99_us",
                prefix + "p50_per_floor", prefix + "p99_per_floor", "changes")
        got = [counter(name, k) for k in keys]
        if None in got:
            rows.append([label] + ["-"] * 10 + ["missing"])
            continue
        floor, floor99, p50, p99, p50r, p99r, changes = got
        like = p99 / floor99
        rows.append([label, "%d" % changes, "%.1f" % floor, "%.1f" % floor99, "%.1f" % p50,
                     "%.1f" % p99, "%.2f" % p50r, "%.2f" % p99r,
                     "-" if goal is None else "<= %.0f" % goal,
                     "-" if goal is None else verdict(p99r, goal), "%.2f" % like,
                     "-" if goal is None else verdict(like, goal)])
    r.table(["path", "changes", "floor us", "floor p99 us", "p50 us", "p99 us", "p50 / floor",
             "p99 / floor", "goal", "", "p99 / floor p99", ""], rows)
    r.para("The floor is the median of round trips made after the same 5 ms pause as each "
           "change, one before each change. The goal holds p99 against that median; the last "
           "two columns hold it against the floor's own p99, percentile against percentile. "
           "The service's change is the time its request log gives the admin request: when it "
           "had all of it.")

    r.heading("Network: a burst of changes to streaming clients")
    keys = ("changes", "clients", "clients_final", "refetches", "refetches_per_change")
    got = [counter(run_named("network/burst"), k) for k in keys]
    if None in got:
        r.para("missing")
    else:
        changes, clients, final, refetches, per_change = got
        # "Far below": at most one re-fetch per client for every ten changes.
        limit = 0.1 * clients
        ok = final == clients and per_change <= limit
        r.table(["changes", "clients", "on the final value", "re-fetches", "re-fetches / change",
                 "goal", ""],
                [["%d" % changes, "%d" % clients, "%d" % final, "%d" % refetches,
                  "%.3f" % per_change, "all final, <= %.1f / change" % limit,
                  "ok" if ok else "MISS"]])

    r.heading("Network: qo-flag-service, unchanged poll and fan-out")
    bulk, poll = m.get("BM_BulkRoundTrip"), m.get("BM_UnchangedPoll304")
    if bulk and poll:
        ratio = ns(poll, "real_time") / ns(bulk, "real_time")
        # No goal: what a poll that finds nothing new costs, against one that fetches all.
        r.table(["bulk evaluation us", "unchanged poll (304) us", "ratio"],
                [["%.1f" % (ns(bulk, "real_time") / 1e3), "%.1f" % (ns(poll, "real_time") / 1e3),
                  "%.2f" % ratio]])
    else:
        r.para("missing")
    rows = []
    for clients in (1, 10, 100, 1000):
        name = run_named("BM_FanOut/%d" % clients)
        b = m.get(name)
        if not b:
            rows.append([str(clients), "-", "-", "-", "-", "missing"])
            continue
        seq = counter(name, "per_sequential")
        goal = 0.25 if clients == 1000 else None
        rows.append([str(clients), "%.2f" % (ns(b, "real_time") / 1e6),
                     "%.1f" % counter(name, "per_floor"), "%.3f" % seq,
                     "-" if goal is None else "<= %.2f" % goal,
                     "-" if goal is None else verdict(seq, goal)])
    r.table(["clients", "change to last re-fetch ms", "round trips", "share of sequential",
             "goal", ""], rows)

    rows = []
    # The goal is the eight-thread service's; the default of four threads is shown beside it.
    for threads, goal in ((8, 50.0), (4, None)):
        name = run_named("BM_ChangeToStreams/10000/%d" % threads)
        b = m.get(name)
        if not b:
            rows.append(["10000", str(threads), "-", "<= 50" if goal else "-", "missing", "-",
                         "-", "<= 5", ""])
            continue
        last = ns(b, "real_time") / 1e6
        admin, per_stream = counter(name, "admin_answer_ms"), counter(name, "bytes_per_stream")
        rows.append(["%d" % counter(name, "streams"), str(threads), "%.1f" % last,
                     "<= %d" % goal if goal else "-", verdict(last, goal) if goal else "-",
                     "%.1f" % admin, "%.2f" % (per_stream / 1e3), "<= 5",
                     verdict(per_stream, 5e3)])
    r.table(["open streams", "service threads", "change to the last stream's event ms", "goal",
             "", "admin answer ms", "KB per open stream", "goal", ""], rows)
    r.para("The streams only listen (plain sockets read through epoll by four threads); the time "
           "runs from before the admin request to the last stream's read of its event. A stream's "
           "memory is the service's resident memory after the streams opened, less before, over "
           "their number.")

    r.heading("qo-flag-service: an unchanged poll against a full answer, in process")
    rows = []
    for label, name, goal in [("unchanged poll (304)", "endpoints/bulk/poll_304_vs_full", 0.5),
                              ("an answer kept for the same body", "endpoints/bulk/kept_vs_full",
                               None)]:
        base, measured, ratio = (counter(name, k) for k in ("base_ns", "measured_ns", "ratio"))
        if ratio is None:
            rows.append([label, "-", "-", "-", "-", "missing"])
            continue
        rows.append([label, "%.2f" % (base / 1e3), "%.2f" % (measured / 1e3), "%.3f" % ratio,
                     "-" if goal is None else "<= %.1f" % goal,
                     "-" if goal is None else verdict(ratio, goal)])
    r.table(["request", "full answer us", "us", "ratio", "goal", ""], rows)
    r.para("What the service's endpoints spend on one bulk request without a socket, alternating "
           "batches; each request is for one of 4,096 users in turn, more than a thread keeps "
           "answers for, so the full answer and the poll are made from scratch.")

    r.heading("qo-flag-service under wrk, against nginx serving the same bytes")
    path = os.path.join(results_dir, "throughput.json")
    if os.path.exists(path):
        with open(path) as f:
            tp = json.load(f)
        rows = []
        for row in tp["rows"]:
            c = row["connections"]
            rate = row["service_rps"] / row["nginx_rps"]
            p99 = row["service_p99_us"] / row["nginx_p99_us"]
            goal = c >= 16
            ok = rate >= 0.8 and p99 <= 1.5
            bad = row["service_non_2xx"] + row["nginx_non_2xx"]
            if bad:
                errors.append("throughput: %d answers other than 2xx/3xx at %d connections"
                              % (bad, c))
            rows.append([str(c), "%.0f" % row["service_rps"], "%.0f" % row["nginx_rps"],
                         "%.2f" % rate, "%.0f" % row["service_p99_us"],
                         "%.0f" % row["nginx_p99_us"], "%.2f" % p99,
                         ">= 0.8, p99 <= 1.5" if goal else "-",
                         ("ok" if ok else "MISS") if goal else "-",
                         "%.0f" % row["service_poll_rps"],
                         "%.2f" % (row["service_rps"] / row["service_poll_rps"])])
        r.table(["connections", "service req/s", "nginx req/s", "ratio", "service p99 us",
                 "nginx p99 us", "p99 ratio", "goal", "", "service 304 req/s",
                 "304 cost / full"], rows)
        r.para("%s; %d bytes an answer; the median of %d rounds of %d s, the sides alternating. "
               "A 304's cost against a full answer's is its rate's inverse against the full "
               "answer's, on the same four threads." % (
                   "service and nginx pinned to cores 0-3, wrk to 4-7" if tp["pinned"] else
                   "nothing pinned: fewer than 8 cores", tp["answer_bytes"], tp["rounds"],
                   tp["seconds"]))
    else:
        r.para("missing (bench/throughput.py did not run)")

    r.heading("Network: TLS and proxy, alternating batches")
    rows = []
    for name in ("tlsproxy/fetch/https_vs_http", "tlsproxy/fetch/proxy_vs_direct/http",
                 "tlsproxy/fetch/proxy_vs_direct/https", "tlsproxy/client_start/https_vs_http",
                 "tlsproxy/client_start/proxy_vs_direct/https"):
        base, measured, ratio = (counter(name, k) for k in ("base_ns", "measured_ns", "ratio"))
        if ratio is None:
            rows.append([name, "-", "-", "-"])
            continue
        rows.append([name, "%.1f" % (base / 1e3), "%.1f" % (measured / 1e3), "%.2f" % ratio])
    r.table(["pair", "baseline us", "measured us", "ratio"], rows)
    r.para("No goal: the cost of a handshake and of a proxy hop, reported.")

    r.heading("Flag evaluator alone: bulk evaluations and rules, alternating batches")
    rows = []
    for n in (10, 100, 1000):
        name = "evaluator/flags/%d" % n
        base, measured = counter(name, "base_ns"), counter(name, "measured_ns")
        if measured is None:
            rows.append(["%d flags" % n, "-", "-", "-", "-"])
            continue
        goal = "<= 100 us" if n == 1000 else ""
        ok = verdict(measured / 1e3, 100.0) if n == 1000 else ""
        rows.append(["%d flags" % n, "%.1f" % (base / 1e3), "%.1f" % (measured / 1e3), goal, ok])
    r.table(["bulk evaluation", "floor us (copying the values)", "measured us", "goal", ""], rows)
    rows = []
    for op in ("in", "starts_with", "gte", "semver_gte"):
        for n in (1, 10, 100):
            per_rule = counter("evaluator/rules/%s/%d" % (op, n), "per_rule_ns")
            if per_rule is None:
                rows.append([op, str(n), "-", "<= 20", ""])
                continue
            rows.append([op, str(n), "%.1f" % per_rule, "<= 20", verdict(per_rule, 20.0)])
    r.table(["operator", "rules per flag", "ns per rule checked", "goal", ""], rows)
    r.para("A rule checked is the difference to the same flag without rules, over the rules; with "
           "one rule it includes what the flag's first rule on an attribute costs once (a "
           "version rule parses the user's version then).")

    if errors:
        r.failed = True
        r.heading("Errors")
        for e in errors:
            r.para(e)

    sys.stdout.write(r.text())
    if markdown_out:
        with open(markdown_out, "w") as f:
            f.write(r.markdown())
    return 1 if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
