#!/usr/bin/env python3
"""qo-flag-service's answers against the schemas of the OFREP OpenAPI description.

Usage: flag_service_schema.py PROGRAM OPENAPI_YAML

Starts the service on a free loopback port with a small data file that holds a flag of every
value type, asks it for single and bulk evaluations (successes and errors) and one change event,
then for the console's admin routes (flags, status after changes of each source, the status
stream, the key-less evaluation, a refusal), and validates each answer with jsonschema (Draft
2020-12, the dialect of OpenAPI 3.1).

The description has faults of its own in one place: the `oneOf` over the value types of
`evaluationSuccess`, which no answer can satisfy as written.
  - An integer is also a number, so an integer value matches both `integerFlag` and `floatFlag`.
  - `codeDefaultFlag` is an object schema without constraints, so every evaluation matches it as
    well as its own value type.
  - There is no array type: an array value matches `codeDefaultFlag` only.
So the answers are validated against the description with that one `oneOf` read as `anyOf`
(every other constraint stays as written; with the original, the only failures are that `oneOf`),
and each evaluation's value is checked separately to match exactly the branches named above for
its JSON type, and no others.
"""

import copy
import json
import os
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
    }
}
VALUE_BRANCHES = ["booleanFlag", "stringFlag", "integerFlag", "floatFlag", "objectFlag",
                  "codeDefaultFlag"]

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def expected_branches(value):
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
    return {"codeDefaultFlag"}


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
            wanted = expected_branches(evaluation["value"])
            if matched != wanted:
                fail("%s: %r matches the value types %s, not %s"
                     % (what, evaluation, sorted(matched), sorted(wanted)))
        if not errors:
            print("ok: %s (%s)" % (what, name))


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


def main():
    program, openapi = sys.argv[1], sys.argv[2]
    schemas = Schemas(openapi)
    with tempfile.TemporaryDirectory() as folder:
        data_file = os.path.join(folder, "flags.json")
        with open(data_file, "w", encoding="utf-8") as f:
            json.dump(DATA, f)
        log = open(os.path.join(folder, "service.log"), "w+", encoding="utf-8")
        service = subprocess.Popen([program, "--data", data_file, "--port", "0",
                                    "--client-key", KEY], stdout=subprocess.PIPE, stderr=log)
        try:
            first = service.stdout.readline().decode("utf-8").strip()
            if not first.startswith("listening on "):
                raise SystemExit("the service did not start: %r" % first)
            base = first[len("listening on "):]
            run(schemas, base)
            run_admin(schemas, base, data_file)
        finally:
            service.send_signal(signal.SIGTERM)
            status = service.wait(timeout=60)
            if status != 0:
                log.seek(0)
                fail("the service ended with %d:\n%s" % (status, log.read()))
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

    # One change event: the SSE envelope and its JSON payload.
    _, _, text = request("POST", bulk, json.dumps({"context": contexts["alice"]}))
    stream_url = json.loads(text)["eventStreams"][0]["url"]
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    stream = opener.open(urllib.request.Request(
        stream_url, headers={"Authorization": "Bearer " + KEY}), timeout=30)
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

    def checked(what, name, status, text, wanted=200):
        if status != wanted:
            fail("%s: status %d: %s" % (what, status, text))
            return None
        answer = json.loads(text)
        schemas.check(what, name, answer,
                      answer.get("flags", []) if name == "adminEvaluation" else [])
        return answer

    status, _, text = admin("GET", "/admin/flags")
    checked("admin flags", "adminFlags", status, text)
    status, _, text = admin("POST", "/admin/evaluate",
                            json.dumps({"context": {"targetingKey": "alice"}}))
    checked("admin evaluation", "adminEvaluation", status, text)
    status, _, text = admin("POST", "/admin/evaluate", json.dumps({"context": {}}))
    checked("admin evaluation, no targetingKey", "bulkEvaluationFailure", status, text, 400)
    status, _, text = admin("GET", "/admin/flags", headers={"Origin": "http://elsewhere.example"})
    checked("admin, another origin", "generalErrorResponse", status, text, 403)

    # A change of each source, so that the status lists one of each.
    admin("POST", "/admin/outage", json.dumps({"status": 429, "retryAfter": 3}))
    admin("DELETE", "/admin/flags/array-flag")
    edited = copy.deepcopy(DATA)
    edited["flags"]["int-flag"]["value"] = 9
    for text in (json.dumps(edited), '{"flags": '):
        with open(data_file + ".new", "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(data_file + ".new", data_file)
        before = len(json.loads(admin("GET", "/admin/status")[2])["changes"])
        for _ in range(200):
            if len(json.loads(admin("GET", "/admin/status")[2])["changes"]) > before:
                break
            time.sleep(0.05)
    status, _, text = admin("GET", "/admin/status")
    answer = checked("admin status", "adminStatus", status, text)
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


if __name__ == "__main__":
    sys.exit(main())
