#!/usr/bin/env python3
"""The contract checker against small logs: each fault it is there to catch fails the check
and is named, and the same exchange made right passes."""

import argparse
import io
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_contract  # noqa: E402

GOOD_USER = {"side": "fake", "method": "GET", "target": "https://forge.test/api/v1/users/bot",
             "request_body": None, "status": 200, "response_body": json.dumps({"id": 3, "login": "bot"})}


def variant(**changes):
    exchange = dict(GOOD_USER, test="Self.Test")
    exchange.update(changes)
    return exchange


# (name, exchanges, text the report must hold; None: the check passes)
CASES = [
    ("a conforming lookup", [variant()], None),
    ("an undefined query parameter",
     [variant(target="https://forge.test/api/v1/admin/users?limit=50&search=bot",
              response_body="[]")],
     "undefined query parameter 'search'"),
    ("a query parameter of the wrong type",
     [variant(target="https://forge.test/api/v1/admin/users?limit=many", response_body="[]")],
     "query parameter limit: 'many' is not an integer"),
    ("an operation that does not exist",
     [variant(target="https://forge.test/api/v1/users/bot/everything")], "no such operation"),
    ("a method the path does not take", [variant(method="DELETE", status=204, response_body="")],
     "no DELETE operation"),
    ("a path parameter against its pattern",
     [variant(method="PUT", target="https://hs.test/_matrix/client/v3/rooms/%23ops:hs/send/m.room.message/1",
              request_body='{"msgtype":"m.text","body":"hi"}', response_body='{"event_id":"$1"}')],
     "path parameter roomId='#ops:hs'"),
    ("a required body member missing",
     [variant(method="POST", target="https://code.test/api/search", request_body='{"query":"x"}',
              response_body="")],
     "request body: (top): 'matches' is a required property"),
    ("an answer against its schema", [variant(response_body='{"id":"three","login":"bot"}')],
     "answer 200: id: 'three' is not of type 'integer'"),
    ("an answer that is not JSON", [variant(response_body="<html>")], "answer 200 is not JSON"),
    ("a log query as the reference lists it",
     [variant(target="/loki/api/v1/query_range?query=%7Bpod%3D%22a%22%7D&limit=5&start=1&end=2"
                     "&direction=forward", side="standin", response_body="{}")], None),
    ("a log query parameter the reference does not list",
     [variant(target="/loki/api/v1/query_range?query=x&tenant=a", side="standin", response_body="{}")],
     "undefined query parameter 'tenant'"),
    ("a log query direction the reference does not list",
     [variant(target="/loki/api/v1/query_range?query=x&direction=sideways", side="standin",
              response_body="{}")],
     "query parameter direction='sideways'"),
]


def run_case(services, exchanges):
    with tempfile.TemporaryDirectory() as logs:
        with open(os.path.join(logs, "1.jsonl"), "w", encoding="utf-8") as f:
            for exchange in exchanges:
                f.write(json.dumps(exchange) + "\n")
        problems, counts = check_contract.check(services, check_contract.read_exchanges(logs),
                                                {"answers": [], "requests": []})
        out = io.StringIO()
        return check_contract.report(problems, counts, out), out.getvalue()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--api-dir", required=True)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.api_dir, check_contract.FORGEJO_DOCUMENT)):
        print(f"contract checker test skipped: no API documents at {args.api_dir}")
        return check_contract.SKIP
    services = check_contract.load_services(args.api_dir)
    failures = 0
    for name, exchanges, wanted in CASES:
        status, text = run_case(services, exchanges)
        if wanted is None:
            ok = status == 0
        else:
            ok = status == 1 and wanted in text
        if not ok:
            failures += 1
            print(f"FAIL {name}: status {status}, wanted {wanted!r} in:\n{text}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
