#!/usr/bin/env python3
"""Where a new line's instructions go: the callgrind profiles that bench/profile.sh records, one of
the fair floor and one of the relay at each of levels 4 and 5, as instructions per line in buckets.

Usage: profile.py <profile-dir> [--markdown <file>]
       profile.py reads <profile-dir> [--markdown <file>]
The second form reads the profile of the typed reads (reads.callgrind) and gives, for each read,
the instructions of one SDK call and of one wrapper call, both inclusive, and the wrapper's own:
the difference, which is what a read adds to the SDK call.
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


NAME_LINE = re.compile(r"^(fl|fi|fe|fn|cfn|cfi|cfl|ob|cob)=\((\d+)\)(?: (.*))?$")
NAME_TABLE = {"fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl", "fn": "fn",
              "cfn": "fn", "ob": "ob", "cob": "ob"}


def records(path):
    """The lines of a callgrind profile that matter here, with compressed names resolved:
    (kind, name) for a file, function or object line, ("calls", count) and ("cost", Ir)."""
    names = {"fl": {}, "fn": {}, "ob": {}}
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = NAME_LINE.match(line)
            if m:
                kind, ident, name = m.groups()
                table = names[NAME_TABLE[kind]]
                if name is not None:
                    table[ident] = name
                yield kind, table.get(ident, "?")
                continue
            m = re.match(r"^calls=(\d+)", line)
            if m:
                yield "calls", int(m.group(1))
                continue
            m = re.match(r"^([+-]?\d+|\*)\s+(\d+)", line)
            if m:
                yield "cost", int(m.group(2))


def parse(path, entry):
    """Self cost per bucket of everything that ran inside `entry` (the toggled function), and the
    number of times it was called."""
    fn = None
    file_now = None
    costs = Counter()
    calls_into = 0
    call_target = None
    call_count = 0
    after_calls = False
    for kind, value in records(path):
        if kind == "fn":
            fn = value
            file_now = None
        elif kind in ("fl", "fi", "fe"):
            file_now = value
        elif kind == "cfn":
            call_target = value
        elif kind == "calls":
            call_count = value
            after_calls = True
        elif kind == "cost":
            if after_calls:
                # The inclusive cost of a call: counted where it is spent, not here.
                after_calls = False
                if call_target is not None and entry in call_target and (fn is None or
                                                                         entry not in fn):
                    calls_into += call_count
            elif fn is not None and entry in fn:
                costs[bucket_of_inlined(file_now or "")] += value
            elif fn is not None:
                costs[bucket_of_function(fn)] += value
    return costs, calls_into


def inclusive_per_call(path):
    """Inclusive instructions per call and call counts of every function in a whole-program
    profile, by name."""
    fn = None
    own = Counter()
    below = Counter()
    calls_of = Counter()
    call_target = None
    call_of = None  # the function whose call the next cost line is: its inclusive cost
    for kind, value in records(path):
        if kind == "fn":
            fn = value
        elif kind == "cfn":
            call_target = value
        elif kind == "calls":
            call_of = call_target
            if call_of != fn:  # a recursive call is counted where it started
                calls_of[call_of] += value
        elif kind == "cost" and fn is not None:
            if call_of is None:
                own[fn] += value
            elif call_of != fn:
                below[fn] += value
            call_of = None
    return {name: ((own[name] + below[name]) / calls_of[name], calls_of[name])
            for name in calls_of if calls_of[name] > 0}


# (read, the wrapper's function, the SDK functions one read of it calls)
READS = [
    ("bool", "LDCSDKWrapper::getBoolVariation(", ["LDBoolVariation"]),
    ("isFlagEnabled", "LDCSDKWrapper::isFlagEnabled(", ["LDBoolVariation"]),
    ("int", "LDCSDKWrapper::getIntVariation(", ["LDIntVariation"]),
    ("double", "LDCSDKWrapper::getDoubleVariation(", ["LDDoubleVariation"]),
    ("string", "LDCSDKWrapper::getStringVariation(", ["LDStringVariationAlloc", "LDFree"]),
]


def reads_main(directory, markdown_out):
    per_call = inclusive_per_call(os.path.join(directory, "reads.callgrind"))

    def find(prefix):  # a C function of the SDK, by its name
        found = [v for k, v in per_call.items() if k == prefix or k.startswith(prefix + "(")]
        return found[0] if len(found) == 1 else None

    header = ["read", "SDK call", "wrapper call", "added by the wrapper", "calls profiled"]
    rows = []
    for label, wrapper, sdk_functions in READS:
        wrap = next((v for k, v in per_call.items() if wrapper in k), None)
        sdk = [find(name) for name in sdk_functions]
        if wrap is None or None in sdk:
            print("profile.py: %s is missing from the profile" % label, file=sys.stderr)
            return 1
        sdk_total = sum(v[0] for v in sdk)
        rows.append([label, "%.0f" % sdk_total, "%.0f" % wrap[0], "%.0f" % (wrap[0] - sdk_total),
                     "%d" % wrap[1]])
    print("Instructions per typed read (callgrind, Ir, inclusive)")
    write_table(header, rows, markdown_out)
    return 0


def write_table(header, rows, markdown_out):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    fmt = "  ".join("%%-%ds" % w for w in widths)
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


def main():
    args = sys.argv[1:]
    mode = "relay"
    if args and args[0] == "reads":
        mode, args = "reads", args[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    directory = args[0]
    markdown_out = args[2] if len(args) > 2 and args[1] == "--markdown" else None
    if mode == "reads":
        return reads_main(directory, markdown_out)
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

    print("Instructions per new line (callgrind, Ir), 60-byte lines, one thread")
    write_table(header, rows, markdown_out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
