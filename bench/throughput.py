#!/usr/bin/env python3
"""qo-flag-service's bulk evaluation under load, side by side with nginx serving the same bytes.

Usage: throughput.py <service program> <output json>

Starts the service (--threads 4) and an nginx of its own (4 workers, its config in a scratch
folder, the service's exact answer as a static file answered to POST too), each on a free loopback
port, and loads each with wrk (keep-alive, the POST body from a lua script, --latency for p99) at
1, 16, 64 and 256 connections. Then the same with If-None-Match naming the answer's tag, so that a
304 stands beside a full answer. With 8 cores or more, the servers share cores 0-3 and wrk gets
4-7 (taskset); with fewer, nothing is pinned and the output says so. The rounds alternate between
the two servers and the figures are the medians of BENCH_WRK_ROUNDS rounds (default 3) of
BENCH_WRK_SECONDS each (default 4).
"""

import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

DATA = {"flags": {
    "new-editor": {"value": False, "targets": {"alice": True}},
    "max-open-tabs": {"value": 8, "targets": {"alice": 12, "bob": 4}},
    "ratio": {"value": 2.5},
    "welcome-banner": {"value": "Welcome", "rules": [
        {"attribute": "country", "in": ["DE", "AT"], "value": "Willkommen"}]},
    "editor-theme": {"value": {"name": "light", "accent": "#3366ff"}}}}
CONTEXT = '{"context": {"targetingKey": "alice", "country": "DE"}}'
PATH = "/ofrep/v1/evaluate/flags"
CONNECTIONS = (1, 16, 64, 256)

NGINX_CONF = """daemon off;
worker_processes 4;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    keepalive_requests 100000000;
    server {{
        listen 127.0.0.1:{port};
        root {folder}/root;
        location = {path} {{
            default_type application/json;
            # A static file is served to GET only; POST gets 405, turned back into the file.
            error_page 405 =200 $uri;
        }}
    }}
}}
"""

WRK_SCRIPT = """wrk.method = "POST"
wrk.body = {body}
wrk.headers["Content-Type"] = "application/json"
{extra}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("exited with status %d" % process.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("no answer on port %d" % port)


def post(url, headers=None):
    request = urllib.request.Request(url, data=CONTEXT.encode(), method="POST",
                                     headers=dict({"Content-Type": "application/json"},
                                                  **(headers or {})))
    with urllib.request.urlopen(request, timeout=5) as answer:
        return answer.status, answer.read(), answer.headers


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def seconds_of(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


def wrk(url, script, connections, seconds, pin):
    threads = min(4, connections)
    command = pin + ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
                     "--latency", "-s", script, url]
    out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if not rate or not p99:
        raise RuntimeError("wrk gave no figures:\n" + out)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    return {"rps": float(rate.group(1)), "p99_us": seconds_of(p99.group(1)) * 1e6,
            "non_2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errors.group(0) if errors else ""}


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    program, out_path = sys.argv[1], sys.argv[2]
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.stderr.write("throughput.py: %s is missing (bash scripts/install-deps.sh bench)\n"
                             % tool)
            return 2
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    rounds = int(os.environ.get("BENCH_WRK_ROUNDS", "3"))
    seconds = int(os.environ.get("BENCH_WRK_SECONDS", "4"))
    cores = os.cpu_count() or 1
    pinned = cores >= 8
    server_pin = ["taskset", "-c", "0-3"] if pinned else []
    load_pin = ["taskset", "-c", "4-7"] if pinned else []

    folder = tempfile.mkdtemp(prefix="qo-throughput-")
    # nginx's workers drop to an unprivileged user when started by root: they must read the file.
    os.chmod(folder, 0o755)
    children = []
    try:
        data_file = os.path.join(folder, "flags.json")
        with open(data_file, "w") as f:
            json.dump(DATA, f)
        service_log = open(os.path.join(folder, "service.log"), "w")
        service = subprocess.Popen(
            server_pin + [program, "--data", data_file, "--port", "0", "--threads", "4",
                          "--heartbeat-ms", "60000"],
            stdout=subprocess.PIPE, stderr=service_log, text=True)
        children.append(service)
        service_url = service.stdout.readline().split()[-1]
        status, body, headers = post(service_url + PATH)
        tag = headers["ETag"]
        if status != 200 or not tag:
            raise RuntimeError("the service's bulk answer is %d without a tag" % status)

        nginx_port = free_port()
        os.mkdir(os.path.join(folder, "root"))
        target = os.path.join(folder, "root", PATH.lstrip("/"))
        os.makedirs(os.path.dirname(target))
        with open(target, "wb") as f:
            f.write(body)
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(folder=folder, port=nginx_port, path=PATH))
        peer = subprocess.Popen(server_pin + [nginx, "-c", os.path.join(folder, "nginx.conf"),
                                              "-p", folder],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(peer)
        wait_for_port(nginx_port, peer)
        nginx_url = "http://127.0.0.1:%d" % nginx_port
        peer_status, peer_body, _ = post(nginx_url + PATH)
        if peer_status != 200 or peer_body != body:
            raise RuntimeError("nginx does not answer the service's bytes to POST")

        scripts = {}
        for name, extra in (("full", ""), ("poll", 'wrk.headers["If-None-Match"] = %s'
                                          % lua_string(tag))):
            scripts[name] = os.path.join(folder, name + ".lua")
            with open(scripts[name], "w") as f:
                f.write(WRK_SCRIPT.format(body=lua_string(CONTEXT), extra=extra))

        # Every (side, connections) pair gets `rounds` runs; the rounds alternate the sides, so
        # that load from the rest of the machine falls on both alike.
        sides = {"service": service_url + PATH, "nginx": nginx_url + PATH,
                 "service_poll": service_url + PATH}
        runs = {}
        for _ in range(rounds):
            for connections in CONNECTIONS:
                for side, url in sides.items():
                    script = scripts["poll" if side == "service_poll" else "full"]
                    got = wrk(url, script, connections, seconds, load_pin)
                    runs.setdefault((side, connections), []).append(got)
                    service_log.truncate(0)

        rows = []
        for connections in CONNECTIONS:
            row = {"connections": connections}
            for side in sides:
                got = runs[(side, connections)]
                row[side + "_rps"] = statistics.median(r["rps"] for r in got)
                row[side + "_p99_us"] = statistics.median(r["p99_us"] for r in got)
                row[side + "_non_2xx"] = sum(r["non_2xx"] for r in got)
                row[side + "_socket_errors"] = sorted({r["socket_errors"] for r in got} - {""})
            rows.append(row)
        result = {"pinned": pinned, "cores": cores, "rounds": rounds, "seconds": seconds,
                  "answer_bytes": len(body), "rows": rows}
        with open(out_path, "w") as f:
            json.dump(result, f, indent=1)
        for row in rows:
            print("%4d connections: service %9.0f req/s p99 %7.0f us | nginx %9.0f req/s p99 %7.0f"
                  " us | 304 %9.0f req/s" % (row["connections"], row["service_rps"],
                                              row["service_p99_us"], row["nginx_rps"],
                                              row["nginx_p99_us"], row["service_poll_rps"]))
        return 0
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
