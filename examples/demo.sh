#!/usr/bin/env bash
# Runs the host program on the sample flag data, with no network: the reads, a user switch, a
# live edit seen by watch, and an outage with its recovery. Usage: examples/demo.sh <build dir>
set -euo pipefail

build=${1:?usage: examples/demo.sh <build dir>}
here=$(cd "$(dirname "$0")" && pwd)
program="$(cd "$build" && pwd)/examples/qo-flags"
[ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/flags.json" "$work/flags.json"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
run() { step "qo-flags $*"; "$program" "$@"; }

cd "$here"
run --data flags.json get
run --data flags.json --user alice --attributes @user.json get --json
run --data flags.json --user bob switch-user alice new-editor max-open-tabs welcome-banner

step "qo-flags --data flags.json --user alice watch new-editor max-open-tabs   # then edit, then Ctrl-C"
"$program" --data "$work/flags.json" --user alice watch new-editor max-open-tabs &
watcher=$!
sleep 1
echo "demo: giving alice 20 tabs in the data file" >&2
sed -i 's/"alice": 12/"alice": 20/' "$work/flags.json"
sleep 1
kill -INT "$watcher"
wait "$watcher"

echo
echo "demo: next, the flag service is down for 20 s from the start. The client keeps failing to" >&2
echo "demo: stream, falls back to polling, the relay drops the repeated poll failures and pauses" >&2
echo "demo: the SDK thread for 1 s, then 2 s, and the client starts once the service is back." >&2
run --data flags.json --outage 20 get new-editor
