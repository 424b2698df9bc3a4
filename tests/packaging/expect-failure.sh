#!/usr/bin/env bash
# expect-failure.sh TEXT COMMAND...
# Passes when COMMAND reports a violation (exit 1) and says TEXT; any other outcome fails, so a
# check that breaks for an unrelated reason does not count as catching the fault.
set -uo pipefail
text=${1:?usage: expect-failure.sh TEXT COMMAND...}
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ $status -ne 1 ]; then
    echo "expected exit status 1 (violation), got $status"
    exit 1
fi
if ! grep -qF -- "$text" <<<"$output"; then
    echo "expected the report to say: $text"
    exit 1
fi
