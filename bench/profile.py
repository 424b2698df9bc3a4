#!/usr/bin/env python3
"""Where a new line's instructions go: the callgrind profiles that bench/profile.sh records, one of
the fair floor and one of the relay at each of levels 4 and 5, as instructions per line in buckets.

Usage: profile.py <profile-dir> [--markdown <file>]
The profiles are made with debug information, so that code the compiler inlined into the relay is
told apart by the source file it comes from: the phrase searches are LogRelayPhrases.h, the relay's
own logic is LogRelay.cpp and the headers beside it.
"""

import os
import re
import sys
from collections import Counter

# (bucket, in the fair floor, required by the relay's rules)
BUCKETS = [
    ("measure the line (strlen)", "yes", "yes"),
    ("the lock (lock and unlock)", "yes", "yes"),
    ("compare with the remembered line (memcmp)", "yes", "yes"),
    ("copy into the remembered line and compose (resize, memcpy, inline string code)", "yes",
     "yes"),
    ("host log call (the stand-in's get and appLog)", "yes", "yes"),
    ("phrase searches (keep rule; the curl phrase at level 5)", "no", "yes"),
    ("the thread's slot (one thread-local access)", "no",
     "no: the price of writing the host log outside the lock"),
    ("own logic inlined (classify, severity, fallback test, slot and generation)", "its own",
     "partly"),
    ("other (the dynamic loader's first calls, and the rest)", "-", "-"),
]
STRLEN, LOCK, COMPARE, COPY, HOSTLOG, SEARCH, TLS, OWN, OTHER = range(len(BUCKETS))


def bucket_of_function(name):
    # The host log first: its signature names std::string too.
    if "AppLogMgr" in name or "(anonymous namespace)::state()" in name:
        return HOSTLOG
    if "strlen" in name:
        return STRLEN
    if "pthread_mutex" in name:
        return LOCK
    if "memcmp" in name:
        return COMPARE
    if "memcpy" in name or "memmove" in name or "basic_string" in name:
        return COPY
    if "__tls_get_addr" in name:
        return TLS
    return OTHER


def bucket_of_inlined(path):
    base = os.path.basename(path)
    if base == "LogRelayPhrases.h":
        return SEARCH
    if base in ("basic_string.h", "basic_string.tcc", "char_traits.h", "string_view",
                "new_allocator.h", "alloc_traits.h", "allocator.h"):
        return COPY
    if base in ("ThreadSafety.h", "std_mutex.h", "gthr-default.h", "gthr.h"):
        return LOCK
    return OWN


def parse(path, entry):
    """Self cost per bucket of everything that ran inside `entry` (the toggled function), and the
    number of times it was called."""
    names = {"fl": {}, "fn": {}, "ob": {}}
    fn = None
    file_now = None
    costs = Counter()
    calls_into = 0
    skip_cost_line = False
    call_target = None
    call_count = 0
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = re.match(r"^(fl|fi|fe|fn|cfn|cfi|cfl|ob|cob)=\((\d+)\)(?: (.*))?$", line)
            if m:
                kind, ident, name = m.groups()
                table = {"fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl",
                         "fn": "fn", "cfn": "fn", "ob": "ob", "cob": "ob"}[kind]
                if name is not None:
                    names[table][ident] = name
                value = names[table].get(ident, "?")
                if kind == "fn":
                    fn = value
                    file_now = None
                elif kind == "fl":
                    file_now = value
                elif kind in ("fi", "fe"):
                    file_now = value
                elif kind == "cfn":
                    call_target = value
                continue
            m = re.match(r"^calls=(\d+)", line)
            if m:
                call_count = int(m.group(1))
                skip_cost_line = True
                continue
            m = re.match(r"^([+-]?\d+|\*)\s+(\d+)", line)
            if not m:
                continue
            if skip_cost_line:
                skip_cost_line = False
                if call_target is not None and entry in call_target and (fn is None or
                                                                         entry not in fn):
                    calls_into += call_count
                continue
            cost = int(m.group(2))
            if fn is not None and entry in fn:
                costs[bucket_of_inlined(file_now or "")] += cost
            elif fn is not None:
                costs[bucket_of_function(fn)] += cost
    return costs, calls_into


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    directory = sys.argv[1]
    markdown_out = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--markdown" else None
    columns = [("fair floor", "floor.callgrind", "floorLog"),
               ("relay, level 4", "relay-level4.callgrind", "logLDCallback"),
               ("relay, level 5", "relay-level5.callgrind", "logLDCallback")]
    per_line = []
    for _, file_name, entry in columns:
        costs, calls = parse(os.path.join(directory, file_name), entry)
        if calls == 0:
            print("profile.py: no call of %s in %s" % (entry, file_name), file=sys.stderr)
            return 1
        per_line.append({b: costs[b] / calls for b in range(len(BUCKETS))})

    header = ["where the instructions go"] + [c[0] for c in columns] + [
        "in the floor", "required by the relay's rules"]
    rows = []
    for b, (label, in_floor, required) in enumerate(BUCKETS):
        rows.append([label] + ["%.0f" % p[b] for p in per_line] + [in_floor, required])
    rows.append(["total"] + ["%.0f" % sum(p.values()) for p in per_line] + ["", ""])

    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    print("Instructions per new line (callgrind, Ir), 60-byte lines, one thread")
    print(fmt % tuple(header))
    print(fmt % tuple("-" * w for w in widths))
    for r in rows:
        print(fmt % tuple(r))
    if markdown_out:
        with open(markdown_out, "w") as f:
            f.write("| " + " | ".join(header) + " |\n")
            f.write("|" + "|".join("---" for _ in header) + "|\n")
            for r in rows:
                f.write("| " + " | ".join(r) + " |\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
