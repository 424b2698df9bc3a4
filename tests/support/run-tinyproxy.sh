#!/usr/bin/env bash
# Runs Debian's tinyproxy in the foreground on 127.0.0.1:PORT, with a configuration and a log of
# its own in DIR (DIR/tinyproxy.conf, DIR/tinyproxy.log). With USER and PASSWORD it answers every
# request without them with 407. PORT 0 takes a free port. The first line on stdout is
# "tinyproxy on http://127.0.0.1:PORT"; it accepts connections once its log holds the line
# "Accepting connections". It ends on SIGTERM or SIGINT; when PORT is taken it exits at once,
# saying "Could not create listening sockets" on stderr.
# Usage: run-tinyproxy.sh DIR PORT [USER PASSWORD]
set -euo pipefail

dir=${1:?usage: run-tinyproxy.sh DIR PORT [USER PASSWORD]}
port=${2:?usage: run-tinyproxy.sh DIR PORT [USER PASSWORD]}
user=${3:-}
password=${4:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

program=$(command -v tinyproxy || echo /usr/sbin/tinyproxy)
[ -x "$program" ] || { echo "run-tinyproxy.sh: tinyproxy is not installed" >&2; exit 1; }

if [ "$port" = 0 ]; then
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi

# No User or Group line: tinyproxy then keeps the account it was started with, which can write the
# log, root or not. LogLevel Info shows that it listens, and each request line, CONNECT included.
{
    echo "Listen 127.0.0.1"
    echo "Port $port"
    echo "LogFile \"$dir/tinyproxy.log\""
    echo "LogLevel Info"
    echo "MaxClients 100"
    echo "Timeout 600"
    echo "Allow 127.0.0.1"
    if [ -n "$user" ]; then
        echo "BasicAuth $user $password"
    fi
} >"$dir/tinyproxy.conf"
# A log left from an earlier run would pass for this one's.
rm -f "$dir/tinyproxy.log"

echo "tinyproxy on http://127.0.0.1:$port"
exec "$program" -d -c "$dir/tinyproxy.conf"
