#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets. Seeds are kept in git; run this only to add or
rebuild them. Inputs the fuzzers found are added to the corpus folders beside these by hand."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# ---- user attribute documents: one byte of choices, then the document ----------------------------
documents = {
    "empty-array": b"[]",
    "email": b'[{"USER_EMAIL":"a@example.com"}]',
    "private-email": b'[{"USER_EMAIL":"a@example.com","isPrivate":true}]',
    "email-private-false": b'[{"USER_EMAIL":"a@example.com","isPrivate":false}]',
    "country-private": b'[{"COUNTRY":"DE","isPrivate":true}]',
    "all-three-keys": b'[{"USER_EMAIL":"e","COUNTRY":"c","custom":{"k":1}}]',
    "custom": b'[{"custom":{"hubId":"h1","isQuilletInsider":true,"quilletBuildNumber":42}}]',
    "custom-empty": b'[{"custom":{}}]',
    "custom-not-object": b'[{"custom":[1,2,3]},{"custom":"text"}]',
    "two-emails": b'[{"USER_EMAIL":"first"},{"USER_EMAIL":"second","isPrivate":true}]',
    "non-text-values": b'[{"USER_EMAIL":5},{"COUNTRY":null}]',
    "not-objects": b'[1,"two",null,[],{"other":1}]',
    "object-not-array": b'{"USER_EMAIL":"a@example.com"}',
    "unparsable": b'[{"USER_EMAIL":',
    "case-differs": b'[{"user_email":"x"},{"Country":"y"},{"Custom":{}}]',
    "nested-custom": b'[{"custom":' + b'{"a":' * 20 + b"1" + b"}" * 20 + b"}]",
    "deep-array": b"[" * 3000 + b"]" * 3000,
    "invalid-utf8": b'[{"USER_EMAIL":"\xff\xfe"}]',
    "embedded-nul": b'[{"USER_EMAIL":"a\x00b"}]',
    "escaped-nul": b'[{"USER_EMAIL":"a\\u0000b"},{"COUNTRY":"\\ud83d\\ude00"}]',
    "big-number": b'[{"custom":{"n":1e400,"m":-0.0,"u":18446744073709551615}}]',
    "duplicate-keys": b'[{"USER_EMAIL":"a","USER_EMAIL":"b"}]',
}
for i, (name, doc) in enumerate(sorted(documents.items())):
    write("user_attributes", name, bytes([i % 8]) + doc)

# ---- relay sequences: see log_relay_fuzz.cpp for the encoding -------------------------------------
NEW, AGAIN, PHRASE, START, CLOSE, INIT = 0, 5, 8, 9, 10, 11
PIECE = {p: i for i, p in enumerate([
    "curl", "curl-bare", "curl-colon", "error-code", "poll-failed", "connecting", "streaming-failed",
    "prefix", "200", "503", "blank", "colon", "newline", "x"])}
ON_UI, ON_CALLER, ON_SDK = 0, 1, 2


def line(level, pieces, where):
    assert len(pieces) <= 4, "a line holds at most four pieces"
    out = bytes([NEW, level + 2, len(pieces)])
    for p in pieces:
        # pick % 4 == 3 means raw bytes: keep named pieces off that residue
        index = PIECE[p]
        pick = next(v for v in range(256) if v % 14 == index and v % 4 != 3)
        out += bytes([pick])
    return out + bytes([where])


def again(where, same_level=True):
    return bytes([AGAIN, 1 if same_level else 0]) + (b"" if same_level else bytes([4])) + bytes([where])


def phrase(level, which, where):
    return bytes([PHRASE, level + 2, which, where])


relay = {
    "repeat-once": line(4, ["x"], ON_CALLER) + again(ON_CALLER) + line(4, ["x", "x"], ON_CALLER),
    "severities": b"".join(line(l, ["x"] * ((l + 3) % 4 + 1), ON_CALLER) for l in range(-2, 7)),
    "curl-severity": line(5, ["curl", "200"], ON_CALLER) + line(5, ["curl-bare"], ON_CALLER)
    + line(5, ["curl-colon", "503"], ON_CALLER) + line(5, ["x", "curl"], ON_CALLER),
    # The curl phrase raises only debug lines.
    "curl-other-levels": b"".join(line(l, ["curl", "200"] + ["x"] * ((l + 2) % 3), ON_CALLER)
                                  for l in (-1, 0, 2, 3, 4, 6)),
    "connecting-backoff": phrase(4, 1, ON_CALLER) + again(ON_CALLER) * 14,
    "connecting-on-ui": phrase(4, 1, ON_UI) + again(ON_UI) * 3 + again(ON_CALLER) * 2,
    "connecting-sdk-thread": phrase(4, 1, ON_SDK) + again(ON_SDK) * 4,
    "poll-failed-keep-rule": bytes([START, 0]) + (phrase(2, 3, ON_CALLER) + phrase(2, 0, ON_CALLER)) * 8,
    "poll-failed-initialized": bytes([START, 2]) + (phrase(2, 3, ON_CALLER) + phrase(2, 0, ON_CALLER)) * 4,
    "poll-failed-no-client": (phrase(2, 3, ON_CALLER) + phrase(2, 0, ON_CALLER)) * 4,
    "reset-after-pauses": phrase(4, 1, ON_CALLER) + again(ON_CALLER) * 5 + line(4, ["x"], ON_CALLER)
    + phrase(4, 1, ON_CALLER) + again(ON_CALLER),
    "streaming-fallback": bytes([START, 0]) + phrase(2, 2, ON_CALLER) + again(ON_CALLER)
    + again(ON_SDK) + again(ON_CALLER, same_level=False),
    "streaming-no-client": bytes([START, 1]) + phrase(2, 2, ON_CALLER) + bytes([CLOSE])
    + phrase(2, 2, ON_CALLER),
    "streaming-initialized": bytes([START, 2]) + phrase(2, 2, ON_CALLER) + bytes([INIT, 0])
    + again(ON_CALLER),
    "empty-lines": bytes([NEW, 6, 0, ON_CALLER]) + line(4, ["x"], ON_CALLER) + bytes([NEW, 6, 0, ON_CALLER])
    + bytes([NEW, 6, 0, ON_CALLER]),
    "odd-levels": bytes([NEW, 250]) + struct.pack(">i", -2147483648) + bytes([1, 0, ON_CALLER])
    + bytes([NEW, 250]) + struct.pack(">i", 2147483647) + bytes([1, 0, ON_CALLER]),
    "raw-bytes": bytes([NEW, 7, 2, 3, 8]) + b"a\x00b\xffcdef" + bytes([0, ON_CALLER]) + again(ON_CALLER),
    "long-run-3600": phrase(4, 1, ON_CALLER) + again(ON_CALLER) * 40,
}
for name, data in sorted(relay.items()):
    write("log_relay", name, data)

# ---- JSON reads: choices, default length (two bytes), default text, flag text ---------------------
def json_read(choices, default, flag):
    n = len(default)
    return bytes([choices, n >> 4, n & 15]) + default + flag


reads = {
    "default-object": json_read(0, b"{}", b""),
    "default-array": json_read(0, b'[1,"two",{"three":3.5}]', b""),
    "default-unparsable": json_read(0, b"{not json", b""),
    "default-empty": json_read(0, b"", b""),
    "flag-object": json_read(8, b"{}", b'{"enabled":true,"limits":[1,2,3]}'),
    "flag-scalar": json_read(8, b"null", b"42"),
    "flag-string": json_read(8, b"[]", b'"text \\u00e9"'),
    "flag-and-bad-default": json_read(8, b"{", b'{"a":1}'),
    "no-value": json_read(1, b"{}", b'{"a":1}'),
    "no-text": json_read(2, b"{}", b'{"a":1}'),
    "no-fallback": json_read(4, b"{}", b""),
    "nothing-at-all": json_read(7, b"{", b""),
    "deep-default": json_read(0, b"[" * 1000 + b"]" * 1000, b""),
    "deep-flag": json_read(8, b"{}", b"[" * 1000 + b"]" * 1000),
    "nul-in-default": json_read(0, b'{"a":1}\x00garbage', b""),
    "big-numbers": json_read(8, b"1e400", b'{"n":1e400,"u":18446744073709551615,"i":-9223372036854775808}'),
}
for name, data in sorted(reads.items()):
    write("json_variation", name, data)


# ---- flag data: choices, user key, e-mail, country, custom (two length bytes), flag key, data ----
def flag_data(data, key=b"", flag=b"", email=b"", country=b"", custom=b"", anonymous=False):
    def short(text):
        assert len(text) < 256
        return bytes([len(text)]) + text

    return (bytes([1 if anonymous else 0]) + short(key) + short(email) + short(country)
            + bytes([len(custom) >> 8, len(custom) & 255]) + custom + short(flag) + data)


with open(os.path.join(HERE, "..", "examples", "flags.json"), "rb") as sample_file:
    sample = sample_file.read()


def nested(depth, inner=b"1"):
    return b"[" * depth + inner + b"]" * depth


data_seeds = {
    "sample-target": flag_data(sample, b"alice", b"new-editor"),
    "sample-rule": flag_data(sample, b"carol", b"welcome-banner", country=b"AT"),
    "sample-custom-rule": flag_data(sample, b"dave", b"autosave-interval-minutes",
                                    custom=b'{"isQuilletInsider":true}'),
    "sample-unknown-flag": flag_data(sample, b"bob", b"no-such-flag", email=b"bob@example.com"),
    "first-rule-wins": flag_data(
        b'{"flags":{"f":{"value":0,"rules":[{"attribute":"email","in":["e@x"],"value":1},'
        b'{"attribute":"key","in":["u"],"value":2}]}}}', b"u", b"f", email=b"e@x"),
    "target-beats-rule": flag_data(
        b'{"flags":{"f":{"value":0,"targets":{"u":"t"},'
        b'"rules":[{"attribute":"key","in":["u"],"value":"r"}]}}}', b"u", b"f"),
    "anonymous-rule": flag_data(
        b'{"flags":{"f":{"value":false,"rules":[{"attribute":"anonymous","in":[true],'
        b'"value":true}]}}}', b"anon", b"f", anonymous=True),
    "broken-rules": flag_data(
        b'{"flags":{"f":{"value":5,"rules":["not a rule",{"attribute":7,"in":[1],"value":9},'
        b'{"attribute":"country","in":"DE","value":9},{"attribute":"country","in":["DE"]},'
        b'{"attribute":"nobody","in":[null],"value":9}],"targets":[1]},'
        b'"g":{"value":1,"rules":{"attribute":"key"}}}}', b"u", b"f", country=b"DE"),
    "no-value": flag_data(b'{"flags":{"f":{"targets":{"u":1}},"g":7,"h":null}}', b"u", b"f"),
    "duplicate-keys": flag_data(b'{"flags":{"f":{"value":1},"f":{"value":2}}}', b"u", b"f"),
    "brackets-in-strings": flag_data(
        b'{"flags":{"[[[":{"value":"]]]\\"[[[","targets":{"{{\\\\":"}}"}}}}', b"{{\\", b"[[["),
    "custom-values": flag_data(
        b'{"flags":{"f":{"value":0,"rules":[{"attribute":"plan","in":[{"a":[1]},"pro"],'
        b'"value":{"nested":[1,{"b":2}]}}]}}}', b"u", b"f", custom=b'{"plan":{"a":[1]}}'),
    "deep-value": flag_data(b'{"flags":{"f":{"value":' + nested(500) + b"}}}", b"u", b"f"),
    "too-deep": flag_data(b'{"flags":{"f":{"value":' + nested(600) + b"}}}", b"u", b"f"),
    "too-deep-file": flag_data(b'{"flags":{"f":{"value":' + nested(1100) + b"}}}", b"u", b"f"),
    "deepest-value": flag_data(b'{"flags":{"f":{"targets":{"u":' + nested(509) + b'}, "value":1},'
                               b'"g":{"value":' + nested(510) + b"}}}", b"u", b"f"),
    "deep-custom": flag_data(b'{"flags":{"f":{"value":1}}}', b"u", b"f",
                             custom=b'{"a":' + nested(600) + b"}"),
    "invalid-utf8": flag_data(b'{"flags":{"\xff":{"value":"\xfe"}}}', b"\xff", b"\xff"),
    "empty": flag_data(b""),
    "not-json": flag_data(b'{"flags":{'),
    "no-flags": flag_data(b'{"other":{}}'),
    "flags-not-object": flag_data(b'{"flags":[1,2]}'),
    # The shapes beside values, targets and "in" rules.
    "variants": flag_data(
        b'{"flags":{"f":{"variants":{"blue":"#00f","red":"#f00"},"defaultVariant":"blue",'
        b'"variantTargets":{"red":["u"]},"targets":{"v":"#0f0"},'
        b'"rules":[{"attribute":"country","op":"in","values":["DE"],"variant":"red"}],'
        b'"metadata":{"team":"growth","ticket":42,"experiment":true}}}}', b"u", b"f"),
    "variant-rule": flag_data(
        b'{"flags":{"f":{"variants":{"on":true,"off":false},"defaultVariant":"off",'
        b'"rules":[{"attribute":"country","op":"in","values":["DE"],"variant":"on"}]}}}',
        b"w", b"f", country=b"DE"),
    "rollout": flag_data(
        b'{"flags":{"f":{"variants":{"on":1,"off":0,"never":2},'
        b'"rollout":{"on":25,"off":75,"never":0}}}}', b"user-17", b"f"),
    "rule-rollout": flag_data(
        b'{"flags":{"f":{"variants":{"on":1,"off":0},"defaultVariant":"off",'
        b'"rules":[{"attribute":"plan","op":"starts_with","values":["be"],'
        b'"rollout":{"on":50,"off":50}}]}}}', b"user-3", b"f", custom=b'{"plan":"beta"}'),
    "operators": flag_data(
        b'{"flags":{"f":{"value":0,"rules":['
        b'{"attribute":"email","op":"ends_with","values":["@corp.example"],"value":1},'
        b'{"attribute":"email","op":"contains","values":["ann"],"value":2},'
        b'{"attribute":"build","op":"gte","values":[40],"value":3},'
        b'{"attribute":"build","op":"lt","values":[9007199254740993],"value":4},'
        b'{"attribute":"version","op":"semver_gte","values":["2.1.0-rc.1"],"value":5},'
        b'{"attribute":"version","op":"semver_eq","values":["2.1.0+b7"],"value":6}]}}}',
        b"u", b"f", email=b"x@other.example",
        custom=b'{"build":"41.5","version":"2.1.0-rc.2"}'),
    "semver-edges": flag_data(
        b'{"flags":{"f":{"value":0,"rules":['
        b'{"attribute":"v","op":"semver_lt","values":["1.0.0"],"value":1},'
        b'{"attribute":"v","op":"semver_gt","values":["18446744073709551615.0.0"],"value":2}]}}}',
        b"u", b"f", custom=b'{"v":"1.0.0-alpha.beta"}'),
    "disabled": flag_data(
        b'{"flags":{"f":{"disabled":true,"value":1,"targets":{"u":2},"metadata":{"o":"x"}},'
        b'"g":{"disabled":true},"h":{"disabled":false,"value":3}}}', b"u", b"f"),
    "refusals": flag_data(
        b'{"flags":{"ok":{"value":1},'
        b'"weights":{"variants":{"on":1,"off":0},"rollout":{"on":40,"off":50}},'
        b'"op":{"value":1,"rules":[{"attribute":"a","op":"regex","values":["x"],"value":2}]},'
        b'"version":{"value":1,"rules":[{"attribute":"v","op":"semver_gt","values":["2.1"],'
        b'"value":2}]},'
        b'"variant":{"variants":{"on":1},"defaultVariant":"of"},'
        b'"twice":{"variants":{"on":1},"defaultVariant":"on","targets":{"u":1},'
        b'"variantTargets":{"on":["u"]}},'
        b'"meta":{"value":1,"metadata":{"a":{"b":1}}},"quote\\"\\n":7}}', b"u", b"ok"),
}
for name, data in sorted(data_seeds.items()):
    write("flag_data", name, data)

# ---- service requests: the request's bytes as a client sends them ------------------------------
KEY = b"Authorization: Bearer fuzz-client-key\r\n"
CONTEXT = b'{"context":{"targetingKey":"alice","country":"DE","plan":"pro"}}'


def request(method, target, headers=b"", body=b""):
    head = method + b" " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
    if body:
        head += b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode()
        head += b"\r\n"
    return head + b"\r\n" + body


service_seeds = {
    "bulk": request(b"POST", b"/ofrep/v1/evaluate/flags", KEY, CONTEXT),
    "bulk-api-key": request(b"POST", b"/ofrep/v1/evaluate/flags",
                            b"X-API-Key: fuzz-client-key\r\nIf-None-Match: \"x\", *\r\n", CONTEXT),
    "bulk-no-key": request(b"POST", b"/ofrep/v1/evaluate/flags", b"", CONTEXT),
    "single": request(b"POST", b"/ofrep/v1/evaluate/flags/banner", KEY, CONTEXT),
    "single-escaped": request(b"POST", b"/ofrep/v1/evaluate/flags/%62anner%zz", KEY, CONTEXT),
    "single-bad-context": request(b"POST", b"/ofrep/v1/evaluate/flags/tabs", KEY,
                                  b'{"context":{"targetingKey":7}}'),
    "admin-put": request(b"PUT", b"/admin/flags/tabs", b"", b'{"value":{"n":[1,2]}}'),
    "admin-put-deep": request(b"PUT", b"/admin/flags/deep", b"",
                              b"[" * 510 + b"]" * 510),
    "admin-delete": request(b"DELETE", b"/admin/flags/banner"),
    "admin-outage": request(b"POST", b"/admin/outage", b"",
                            b'{"status":503,"retryAfter":2}'),
    "admin-hang": request(b"POST", b"/admin/outage", b"", b'{"mode":"hang"}'),
    "events": request(b"GET", b"/ofrep/v1/events?since=3",
                      KEY + b"Last-Event-ID: 4\r\n"),
    "health": request(b"GET", b"/healthz"),
    "ready-head": request(b"HEAD", b"/readyz"),
    "malformed": b"POST /ofrep/v1/evaluate/flags HTTP/1.1\r\nContent-Length: x\r\n\r\n{}",
    "chunked": b"PUT /admin/flags/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"4\r\ntrue\r\n0\r\n\r\n",
    "http10": b"GET /ofrep/v1/events HTTP/1.0\r\n" + KEY + b"\r\n",
}
for name, data in sorted(service_seeds.items()):
    write("service_request", name, data)
