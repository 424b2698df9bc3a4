#!/usr/bin/env python3
"""qo-flag-service's answers against the schemas of the OFREP OpenAPI description.

Usage: flag_service_schema.py PROGRAM OPENAPI_YAML

Starts the service on a free loopback port with a small data file that holds a flag of every
value type (a list and a null among them), asks it for single and bulk evaluations (successes and
errors), a browser's preflight, a refused change stream, the health answers and one change event,
then for the console's admin routes (flags, status after changes of each source, the status
stream, the key-less evaluation, refusals); then, from a second service under a low descriptor
limit, the answers to connections beyond its capacity on every path; and validates each answer with jsonschema (Draft
2020-12, the dialect of OpenAPI 3.1): bodies against the schemas the description names for their
path, method and status, and the headers it marks as required.

The description has faults of its own in one place: the `oneOf` over the value types of
`evaluationSuccess`, which no answer can satisfy as written.
  - An integer is also a number, so an integer value matches both `integerFlag` and `floatFlag`.
  - `codeDefaultFlag` is an object schema without constraints, so every evaluation matches it as
    well as its own value type.
  - OFREP has no array type; the service's own `arrayFlag` (a list, sent as it is) is beside the
    others.
So the answers are validated against the description with that one `oneOf` read as `anyOf`
(every other constraint stays as written; with the original, the only failures are that `oneOf`),
and each evaluation's value is checked separately to match exactly the branches named above for
its JSON type, and no others.
"""

import contextlib
import copy
import http.client
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import jsonschema
import yaml

KEY = "schema-test-key-4d2a"
DATA = {
    "flags": {
        "bool-flag": {"value": False, "targets": {"alice": True}},
        "string-flag": {
            "value": "Welcome",
            "rules": [{"attribute": "country", "in": ["DE"], "value": "Willkommen"}],
        },
        "int-flag": {"value": 8, "targets": {"alice": 12}},
        "float-flag": {"value": 2.5},
        "object-flag": {"value": {"name": "light", "accent": "#3366ff"}},
        "array-flag": {"value": ["a.txt", "b.txt"]},
        "null-flag": {"value": None},
    }
}
PAGE = "http://127.0.0.1:4173"
# Low enough that a few dozen connections fill the service.
DESCRIPTOR_LIMIT = 64
VALUE_BRANCHES = ["booleanFlag", "stringFlag", "integerFlag", "floatFlag", "objectFlag",
                  "arrayFlag", "codeDefaultFlag"]

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def expected_branches(evaluation):
    # Without a value, the client uses its own default: a null is answered so.
    if "value" not in evaluation:
        return {"codeDefaultFlag"}
    value = evaluation["value"]
    if isinstance(value, bool):
        return {"booleanFlag", "codeDefaultFlag"}
    if isinstance(value, int):
        return {"integerFlag", "floatFlag", "codeDefaultFlag"}
    if isinstance(value, float):
        return {"floatFlag", "codeDefaultFlag"}
    if isinstance(value, str):
        return {"stringFlag", "codeDefaultFlag"}
    if isinstance(value, dict):
        return {"objectFlag", "codeDefaultFlag"}
    if isinstance(value, list):
        return {"arrayFlag", "codeDefaultFlag"}
    return set()


class Schemas:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.original = yaml.safe_load(f)
        self.relaxed = copy.deepcopy(self.original)
        parts = self.relaxed["components"]["schemas"]["evaluationSuccess"]["allOf"]
        value_types = [p for p in parts if "oneOf" in p]
        refs = [b["$ref"].rsplit("/", 1)[1] for b in value_types[0]["oneOf"]] if value_types else []
        if len(value_types) != 1 or refs != VALUE_BRANCHES:
            raise SystemExit("the description's value-type oneOf is not where this test expects it")
        value_types[0]["anyOf"] = value_types[0].pop("oneOf")

    @staticmethod
    def validator(document, name):
        schema = dict(document)
        schema["$ref"] = "#/components/schemas/" + name
        return jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())

    def check(self, what, name, instance, evaluations):
        errors = list(self.validator(self.relaxed, name).iter_errors(instance))
        for error in errors:
            fail("%s: %s at %s" % (what, error.message, list(error.absolute_path)))
        for evaluation in evaluations:
            matched = {b for b in VALUE_BRANCHES
                       if self.validator(self.original, b).is_valid(evaluation)}
            wanted = expected_branches(evaluation)
            if matched != wanted:
                fail("%s: %r matches the value types %s, not %s"
                     % (what, evaluation, sorted(matched), sorted(wanted)))
        if not errors:
            print("ok: %s (%s)" % (what, name))

    def check_answer(self, what, path, method, status, headers, text):
        """An answer against what the description says of `status` for `method` on `path`."""
        operation = self.original["paths"].get(path, {}).get(method)
        if operation is None:
            return fail("%s: the description has no %s %s" % (what, method.upper(), path))
        answer = operation["responses"].get(str(status))
        if answer is None:
            return fail("%s: the description has no %d for %s %s"
                        % (what, status, method.upper(), path))
        if "$ref" in answer:
            answer = self.original["components"]["responses"][answer["$ref"].rsplit("/", 1)[1]]
        present = {name.lower(): value for name, value in headers.items()}
        for name, header in answer.get("headers", {}).items():
            value = present.get(name.lower())
            if value is None:
                if header.get("required"):
                    fail("%s: no %s header" % (what, name))
                continue
            schema = dict(self.original)
            schema.update(header["schema"])
            for error in jsonschema.Draft202012Validator(schema).iter_errors(value):
                fail("%s: header %s: %s" % (what, name, error.message))
        content = answer.get("content", {}).get("application/json")
        if content is None:
            if text:
                fail("%s: a body the description does not have: %r" % (what, text[:80]))
            else:
                print("ok: %s (%d without a body)" % (what, status))
            return
        schema = dict(self.relaxed)
        schema.update(content["schema"])
        errors = list(jsonschema.Draft202012Validator(
            schema, format_checker=jsonschema.FormatChecker()).iter_errors(json.loads(text)))
        for error in errors:
            fail("%s: %s at %s" % (what, error.message, list(error.absolute_path)))
        if not errors:
            print("ok: %s (%d)" % (what, status))


def request(method, url, body=None, headers=None, key=True):
    headers = dict(headers or {})
    if key:
        headers.setdefault("Authorization", "Bearer " + KEY)
    data = None if body is None else body.encode("utf-8")
    if data is not None:
        headers.setdefault("Content-Type", "application/json")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(urllib.request.Request(url, data, headers, method=method),
                         timeout=30) as response:
            return response.status, dict(response.headers), response.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode("utf-8")


def read_event(stream):
    event = {}
    while True:
        line = stream.readline().decode("utf-8")
        if line == "":
            return None
        line = line.rstrip("\r\n")
        if line == "":
            if "data" in event:
                return event
            event = {}
            continue
        field, _, value = line.partition(":")
        if field:
            event[field] = value[1:] if value.startswith(" ") else value


@contextlib.contextmanager
def serve(program, folder, name, descriptors=None):
    """Runs the service on the data in `folder` for the body of a with-statement, yielding its
    base URL; `descriptors` lowers its RLIMIT_NOFILE."""
    data_file = os.path.join(folder, "flags.json")
    log = open(os.path.join(folder, name + ".log"), "w+", encoding="utf-8")

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    service = subprocess.Popen([program, "--data", data_file, "--port", "0",
                                "--client-key", KEY, "--cors-origin", PAGE],
                               stdout=subprocess.PIPE, stderr=log,
                               preexec_fn=limit if descriptors else None)
    try:
        first = service.stdout.readline().decode("utf-8").strip()
        if not first.startswith("listening on "):
            raise SystemExit("the service did not start: %r" % first)
        yield first[len("listening on "):]
    finally:
        service.send_signal(signal.SIGTERM)
        status = service.wait(timeout=60)
        if status != 0:
            log.seek(0)
            fail("the %s ended with %d:\n%s" % (name, status, log.read()))


def main():
    program, openapi = sys.argv[1], sys.argv[2]
    schemas = Schemas(openapi)
    with tempfile.TemporaryDirectory() as folder:
        data_file = os.path.join(folder, "flags.json")
        with open(data_file, "w", encoding="utf-8") as f:
            json.dump(DATA, f)
        with serve(program, folder, "service") as base:
            run(schemas, base)
            run_admin(schemas, base, data_file)
        # The admin routes' test leaves the file refused.
        with open(data_file, "w", encoding="utf-8") as f:
            json.dump(DATA, f)
        with serve(program, folder, "limited service", DESCRIPTOR_LIMIT) as base:
            run_over_capacity(schemas, base)
    if failures:
        print("%d failures" % len(failures))
        return 1
    return 0


def run(schemas, base):
    single = base + "/ofrep/v1/evaluate/flags/"
    bulk = base + "/ofrep/v1/evaluate/flags"
    contexts = {
        "alice": {"targetingKey": "alice"},
        "bob in DE": {"targetingKey": "bob", "country": "DE", "plan": "free"},
    }
    for user, context in contexts.items():
        body = json.dumps({"context": context})
        for flag in DATA["flags"]:
            status, _, text = request("POST", single + flag, body)
            what = "single %s for %s" % (flag, user)
            if status != 200:
                fail("%s: status %d" % (what, status))
                continue
            answer = json.loads(text)
            schemas.check(what, "serverEvaluationSuccess", answer, [answer])
        status, headers, text = request("POST", bulk, body)
        if status != 200 or not headers.get("ETag"):
            fail("bulk for %s: status %d, ETag %r" % (user, status, headers.get("ETag")))
            continue
        answer = json.loads(text)
        schemas.check("bulk for " + user, "bulkEvaluationSuccess", answer, answer["flags"])

    status, _, text = request("POST", single + "no-such-flag",
                              json.dumps({"context": contexts["alice"]}))
    if status != 404:
        fail("unknown flag: status %d" % status)
    else:
        schemas.check("unknown flag", "flagNotFound", json.loads(text), [])

    bad_bodies = {
        "empty body": "",
        "not JSON": "{context",
        "no context": "{}",
        "no targetingKey": json.dumps({"context": {"email": "a@b.c"}}),
        "targetingKey not a string": json.dumps({"context": {"targetingKey": 1}}),
    }
    for what, body in bad_bodies.items():
        status, _, text = request("POST", single + "bool-flag", body)
        if status != 400:
            fail("single, %s: status %d" % (what, status))
        else:
            schemas.check("single, " + what, "evaluationFailure", json.loads(text), [])
        status, _, text = request("POST", bulk, body)
        if status != 400:
            fail("bulk, %s: status %d" % (what, status))
        else:
            schemas.check("bulk, " + what, "bulkEvaluationFailure", json.loads(text), [])

    # What a page's browser and whatever watches the service meet.
    preflight = {"Origin": PAGE, "Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Headers": "authorization, content-type"}
    for what, path, url in [("bulk", "/ofrep/v1/evaluate/flags", bulk),
                            ("single", "/ofrep/v1/evaluate/flags/{key}", single + "bool-flag"),
                            ("stream", "/ofrep/v1/events", base + "/ofrep/v1/events")]:
        status, headers, text = request("OPTIONS", url, headers=preflight, key=False)
        schemas.check_answer("preflight, " + what, path, "options", status, headers, text)
    no_key = {"Authorization": "Bearer not-" + KEY}
    for what, path, url in [("bulk", "/ofrep/v1/evaluate/flags", bulk),
                            ("single", "/ofrep/v1/evaluate/flags/{key}", single + "bool-flag")]:
        status, headers, text = request("POST", url, json.dumps({"context": contexts["alice"]}),
                                        no_key)
        schemas.check_answer(what + " without a key", path, "post", status, headers, text)
    for what, query in [("a bad token", "?token=1.00"), ("the key as the token", "?token=" + KEY)]:
        status, headers, text = request("GET", base + "/ofrep/v1/events" + query, headers=no_key)
        if status != 401:
            fail("stream with %s: status %d" % (what, status))
        else:
            schemas.check_answer("stream with " + what, "/ofrep/v1/events", "get", status,
                                 headers, text)
    for path in ["/healthz", "/readyz"]:
        status, headers, text = request("GET", base + path, key=False)
        schemas.check_answer(path, path, "get", status, headers, text)

    # One change event: the SSE envelope and its JSON payload.
    _, _, text = request("POST", bulk, json.dumps({"context": contexts["alice"]}))
    stream_url = base + json.loads(text)["eventStreams"][0]["endpoint"]["requestUri"]
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    # As a page's EventSource opens it: by the token in its URL, without a key.
    stream = opener.open(urllib.request.Request(stream_url), timeout=30)
    try:
        request("PUT", base + "/admin/flags/float-flag", "3.5")
        event = read_event(stream)
    finally:
        stream.close()
    if event is None:
        fail("change stream: no event")
    else:
        schemas.check("change event", "sseEvent", event, [])
        schemas.check("change event data", "sseEventData", json.loads(event["data"]), [])


def run_admin(schemas, base, data_file):
    """The console's routes, which take no client key."""
    def admin(method, path, body=None, headers=None):
        return request(method, base + path, body, headers, key=False)

    def checked(what, method, path, body=None, headers=None, wanted=200):
        status, answer_headers, text = admin(method, path, body, headers)
        if status != wanted:
            fail("%s: status %d: %s" % (what, status, text))
            return None
        schemas.check_answer(what, path, method.lower(), status, answer_headers, text)
        return json.loads(text)

    checked("admin flags", "GET", "/admin/flags")
    alice = json.dumps({"context": {"targetingKey": "alice"}})
    answer = checked("admin evaluation", "POST", "/admin/evaluate", alice)
    if answer is not None:
        schemas.check("admin evaluation values", "adminEvaluation", answer, answer["flags"])
    checked("admin evaluation, no targetingKey", "POST", "/admin/evaluate",
            json.dumps({"context": {}}), wanted=400)
    checked("admin, another origin", "GET", "/admin/flags",
            headers={"Origin": "http://elsewhere.example"}, wanted=403)

    # A change of each source, so that the status lists one of each.
    admin("POST", "/admin/outage", json.dumps({"status": 429, "retryAfter": 3}))
    admin("DELETE", "/admin/flags/array-flag")
    edited = copy.deepcopy(DATA)
    edited["flags"]["int-flag"]["value"] = 9
    for text in (json.dumps(edited), '{"flags": '):
        before = len(json.loads(admin("GET", "/admin/status")[2])["changes"])
        with open(data_file + ".new", "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(data_file + ".new", data_file)
        for _ in range(200):
            if len(json.loads(admin("GET", "/admin/status")[2])["changes"]) > before:
                break
            time.sleep(0.05)
    answer = checked("admin status", "GET", "/admin/status")
    if answer is not None:
        sources = [change["source"] for change in answer["changes"]]
        if sorted(set(sources)) != ["admin", "file", "refused"]:
            fail("admin status: changes of sources %s" % sources)

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    stream = opener.open(urllib.request.Request(base + "/admin/events"), timeout=30)
    try:
        event = read_event(stream)
    finally:
        stream.close()
    if event is None:
        fail("admin events: no event")
    else:
        schemas.check("admin event", "sseEvent", event, [])
        schemas.check("admin event data", "adminStatus", json.loads(event["data"]), [])
    admin("POST", "/admin/outage", json.dumps({"mode": "none"}))



def run_over_capacity(schemas, base):
    """Connections kept open until the service has as many as it serves; then each path's answer
    to one more."""
    host, port = base[len("http://"):].rsplit(":", 1)

    def ask(method, path, body=None, headers=None):
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
        headers = dict(headers or {})
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body, headers)
        response = connection.getresponse()
        text = response.read().decode("utf-8")
        return connection, response.status, dict(response.headers), text

    held = []
    try:
        # Each connection answered stays open; the first one beyond the capacity is answered 503.
        for _ in range(4 * DESCRIPTOR_LIMIT):
            connection, status, _, _ = ask("GET", "/healthz")
            if status == 503:
                connection.close()
                break
            held.append(connection)
        else:
            return fail("over capacity: %d connections and no 503" % len(held))

        alice = json.dumps({"context": {"targetingKey": "alice"}})
        key = {"Authorization": "Bearer " + KEY}
        preflight = {"Origin": PAGE, "Access-Control-Request-Method": "POST"}
        paths = [
            ("single", "/ofrep/v1/evaluate/flags/{key}", "post", "/ofrep/v1/evaluate/flags/bool-flag",
             alice, key),
            ("bulk", "/ofrep/v1/evaluate/flags", "post", "/ofrep/v1/evaluate/flags", alice, key),
            ("stream", "/ofrep/v1/events", "get", "/ofrep/v1/events", None, key),
            ("preflight", "/ofrep/v1/evaluate/flags", "options", "/ofrep/v1/evaluate/flags",
             None, preflight),
            ("health", "/healthz", "get", "/healthz", None, None),
            ("readiness", "/readyz", "get", "/readyz", None, None),
            ("console", "/console/", "get", "/console/", None, None),
            ("admin events", "/admin/events", "get", "/admin/events", None, None),
        ]
        for what, path, method, target, body, headers in paths:
            connection, status, answer_headers, text = ask(method.upper(), target, body, headers)
            connection.close()
            what = "over capacity, " + what
            if status != 503:
                fail("%s: status %d" % (what, status))
                continue
            schemas.check_answer(what, path, method, status, answer_headers, text)
        # The admin routes that answer at once are served all the same.
        connection, status, answer_headers, text = ask("GET", "/admin/status")
        connection.close()
        schemas.check_answer("over capacity, admin status", "/admin/status", "get", status,
                             answer_headers, text)
    finally:
        for connection in held:
            connection.close()


if __name__ == "__main__":
    sys.exit(main())
