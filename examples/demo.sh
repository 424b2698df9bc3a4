#!/usr/bin/env bash
# Runs the host program: first on the sample flag data with no network (the reads, a user switch,
# a live edit seen by watch, and an outage with its recovery), then against qo-flag-service on
# loopback (a change through the admin API reaching a watch, a 503 outage and its recovery), and
# last over HTTPS through tinyproxy (a trusted start, then the same start with the trust file
# missing). Usage: examples/demo.sh <build dir>
set -euo pipefail

build=${1:?usage: examples/demo.sh <build dir>}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
program="$build/bin/qo-flags"
service="$build/bin/qo-flag-service"
support="$here/../tests/support"
for built in "$program" "$service"; do
    [ -x "$built" ] || { echo "demo: $built is not built" >&2; exit 1; }
done

# Everything started in the background is stopped on every way out, an interruption included.
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cp "$here/flags.json" "$work/flags.json"

# Bold only on a terminal: redirected to a log, the commands stand as plain text.
if [ -t 1 ]; then
    step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
else
    step() { printf '\n$ %s\n' "$*"; }
fi
run() { step "qo-flags $*"; "$program" "$@"; }
say() { echo "demo: $*" >&2; }

# The number of lines of FILE that hold TEXT (0 while there is no FILE).
count() {
    local n
    n=$(grep -csF -- "$2" "$1" 2>/dev/null) || true
    echo "${n:-0}"
}

# Waits, at most 15 s, until FILE holds TEXT on at least COUNT lines (default 1).
wait_for() {
    local file=$1 text=$2 count=${3:-1} tries=300
    while [ "$(count "$file" "$text")" -lt "$count" ]; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            say "gave up waiting for \"$text\" in $file"
            exit 1
        fi
        sleep 0.05
    done
}

# Removes what an earlier job of the name NAME wrote, so that a wait on a file of the name never
# reads the earlier job's lines before the new job has opened (and truncated) it.
forget() {
    rm -f "$work/$1.out" "$work/$1.err"
}

# Waits until the first whole line of FILE, written by the background job PID, is there; prints it.
first_line() {
    local file=$1 pid=$2 tries=200
    while [ "$(wc -l 2>/dev/null <"$file" || echo 0)" -lt 1 ]; do
        kill -0 "$pid" 2>/dev/null || { say "$file: the program ended before it started"; exit 1; }
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { say "$file: no first line"; exit 1; }
        sleep 0.05
    done
    head -n 1 "$file"
}

# Starts a program in the background whose stdout and stderr are shown and also kept in
# $work/NAME.out and $work/NAME.err; its pid is in $last.
background() {
    local name=$1
    shift
    forget "$name"
    "$@" > >(tee "$work/$name.out") 2> >(tee "$work/$name.err" >&2) &
    last=$!
    pids+=("$last")
}

# Ends the background job PID with SIGNAL and waits for it.
end() {
    kill "-$1" "$2"
    wait "$2" || true
}

# Starts qo-flag-service on a free loopback port with the extra arguments; its URL is in $url.
start_service() {
    forget service
    "$service" --data "$work/flags.json" --port 0 "$@" >"$work/service.out" 2>"$work/service.log" &
    service_pid=$!
    pids+=("$service_pid")
    url=$(first_line "$work/service.out" "$service_pid")
    url=${url#listening on }
}

# admin METHOD PATH BODY: a request to the service's admin API.
admin() {
    step "curl -X $1 -d '$3' $url$2"
    curl -sS --max-time 5 -w '\n' -X "$1" -d "$3" "$url$2"
}

cd "$here"

# ---- the in-process flag service -----------------------------------------------------------------

run --data flags.json get
run --data flags.json --user alice --attributes @user.json get --json
run --data flags.json --user bob switch-user alice new-editor max-open-tabs welcome-banner
# A percentage rollout: the hash of the flag and user keys puts alice and bob in different variants.
run --data flags.json --user alice switch-user bob sidebar-layout

step "qo-flags --data flags.json --user alice watch new-editor max-open-tabs   # then edit, then Ctrl-C"
background watch "$program" --data "$work/flags.json" --user alice watch new-editor max-open-tabs
wait_for "$work/watch.err" "Ctrl-C ends"
say "giving alice 20 tabs in the data file"
sed 's/"alice": 12/"alice": 20/' "$work/flags.json" >"$work/flags.next"
mv "$work/flags.next" "$work/flags.json"
wait_for "$work/watch.out" "(changed)"
end INT "$last"

echo
say "next, the flag service is down for 20 s from the start. The client keeps failing to"
say "stream, falls back to polling, the relay drops the repeated poll failures and pauses"
say "the SDK thread for 1 s, then 2 s, and the client starts once the service is back."
run --data flags.json --outage 20 get new-editor

# ---- qo-flag-service on loopback -----------------------------------------------------------------

cp "$here/flags.json" "$work/flags.json"
echo
say "next, the same host against qo-flag-service, a flag service over HTTP on a free loopback"
say "port: a change made through its admin API reaches the watch over the change stream, and a"
say "503 outage makes the client back off until the service is back."
step "qo-flag-service --data flags.json --port 0 &"
start_service
echo "listening on $url"

step "qo-flags --service $url --user alice watch new-editor max-open-tabs &"
background watch "$program" --service "$url" --user alice watch new-editor max-open-tabs
wait_for "$work/watch.err" "Ctrl-C ends"
admin PUT /admin/flags/max-open-tabs 20
wait_for "$work/watch.out" "(changed)"
connected=$(count "$work/watch.err" "stream connected")
admin POST /admin/outage '{"status":503}'
wait_for "$work/watch.err" "streaming failed with recoverable error" 2
admin POST /admin/outage '{"mode":"none"}'
wait_for "$work/watch.err" "stream connected" $((connected + 1))
admin PUT /admin/flags/max-open-tabs 30
wait_for "$work/watch.out" "int     30  (changed)"
end INT "$last"
step "kill -TERM $service_pid   # qo-flag-service"
end TERM "$service_pid"

# ---- HTTPS through a proxy -----------------------------------------------------------------------

echo
say "last, HTTPS through tinyproxy: certificates made now with openssl, the service serving"
say "HTTPS, and the host's proxy set. The client trusts the demo's CA through the trust file"
say "LDSTANDIN_TRUST_FILE names (the machine's trust store, played); then the same start with"
say "that file gone fails the TLS handshake, with curl's error in the host log."
step "tests/support/make-test-certs.sh certs   # a CA and a leaf for 127.0.0.1, made with openssl"
bash "$support/make-test-certs.sh" "$work/certs"
step "qo-flag-service --data flags.json --port 0 --tls-cert certs/leaf.pem --tls-key certs/leaf.key &"
start_service --tls-cert "$work/certs/leaf.pem" --tls-key "$work/certs/leaf.key"
echo "listening on $url"
step "tests/support/run-tinyproxy.sh proxy 0 &"
bash "$support/run-tinyproxy.sh" "$work/proxy" 0 >"$work/proxy.out" 2>"$work/proxy.err" &
proxy_pid=$!
pids+=("$proxy_pid")
proxy=$(first_line "$work/proxy.out" "$proxy_pid")
proxy=${proxy#tinyproxy on }
wait_for "$work/proxy/tinyproxy.log" "Accepting connections"
echo "tinyproxy on $proxy"

export LDSTANDIN_TRUST_FILE="$work/certs/ca.pem"
step "LDSTANDIN_TRUST_FILE=certs/ca.pem qo-flags --service $url --proxy $proxy --user alice get new-editor max-open-tabs"
"$program" --service "$url" --proxy "$proxy" --user alice get new-editor max-open-tabs
step "grep CONNECT proxy/tinyproxy.log"
grep -F "CONNECT" "$work/proxy/tinyproxy.log" | sed 's/^CONNECT *[A-Z][a-z]* [0-9]* [0-9:.]* /CONNECT /'

mv "$work/certs/ca.pem" "$work/certs/ca.pem.away"
echo
say "the trust file is gone. --quick makes the failed start give up after about a second; the"
say "relay's pauses of the SDK thread are announced, not waited (repeated lines shown once)."
step "LDSTANDIN_TRUST_FILE=certs/ca.pem qo-flags --service $url --proxy $proxy --user alice --quick --wait 1000 get new-editor   # certs/ca.pem is missing"
set +e
"$program" --service "$url" --proxy "$proxy" --user alice --quick --wait 1000 get new-editor 2>&1 |
    uniq
status=${PIPESTATUS[0]}
set -e
echo "exit status $status"
end TERM "$proxy_pid"
end TERM "$service_pid"
