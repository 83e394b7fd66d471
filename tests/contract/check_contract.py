#!/usr/bin/env python3
"""Holds logged HTTP exchanges against the outside services' published API documents.

The suites log every request the recording fake and the stand-ins see, and every answer they
give (one JSON object a line, see tests/standins/contract_log.h). Each request to a service with
a document is checked: the operation exists; every path and query parameter is one the
operation defines and its value fits the parameter's type, enum and pattern; the required ones
are there; a JSON body validates against the request schema. Each answer below 500 with a JSON
schema for its status validates against it, except in the tests listed in the exemption file (tests whose
point is an answer that breaks the contract).

Exit status: 0 when everything conforms, 1 with a report of what does not, 77 (skipped) when
the documents are not there.
"""

import argparse
import fnmatch
import glob
import json
import os
import re
import sys
from urllib.parse import parse_qsl, unquote, urlsplit

SKIP = 77

try:
    import jsonschema
    import yaml
except ImportError as missing:  # pragma: no cover - the packages come with install-deps
    print(f"contract check skipped: {missing.name} is not installed")
    sys.exit(SKIP)

YamlLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)

# The Forgejo release the program is checked against; older ones differ in what exists.
FORGEJO_DOCUMENT = "forgejo-v15.0.3-swagger.json"


def load_document(path):
    with open(path, encoding="utf-8") as f:
        if path.endswith((".yaml", ".yml")):
            return yaml.load(f, Loader=YamlLoader)
        return json.load(f)


class Documents:
    """Loaded documents by path, and $ref resolution into self-contained schemas."""

    def __init__(self):
        self.cache = {}

    def get(self, path):
        if path not in self.cache:
            self.cache[path] = load_document(path)
        return self.cache[path]

    def pointer(self, document, fragment):
        node = document
        for part in fragment.lstrip("/").split("/") if fragment.strip("/") else []:
            part = part.replace("~1", "/").replace("~0", "~")
            node = node[int(part)] if isinstance(node, list) else node[part]
        return node

    def inline(self, node, path, nullable_keyword, stack=()):
        """The schema with every $ref replaced by what it names; a ref met again inside itself
        becomes the empty schema (anything)."""
        if isinstance(node, list):
            return [self.inline(item, path, nullable_keyword, stack) for item in node]
        if not isinstance(node, dict):
            return node
        if "$ref" in node and isinstance(node["$ref"], str):
            ref = node["$ref"]
            file_part, _, fragment = ref.partition("#")
            target_path = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            key = (target_path, fragment)
            if key in stack:
                return {}
            if not os.path.exists(target_path):  # a part of the API not shipped here
                return {}
            target = self.pointer(self.get(target_path), fragment)
            resolved = self.inline(target, target_path, nullable_keyword, stack + (key,))
            siblings = {k: v for k, v in node.items() if k != "$ref"}
            if siblings and isinstance(resolved, dict):
                merged = dict(resolved)
                merged.update(self.inline(siblings, path, nullable_keyword, stack))
                return merged
            return resolved
        out = {}
        for key, value in node.items():
            if key in ("example", "examples", "x-example", "description"):
                continue
            out[key] = self.inline(value, path, nullable_keyword, stack)
        if nullable_keyword and out.get(nullable_keyword) is True and "type" in out:
            types = out["type"] if isinstance(out["type"], list) else [out["type"]]
            out["type"] = types + ["null"]
            if "enum" in out:
                out["enum"] = list(out["enum"]) + [None]
        return out


class Operation:
    def __init__(self, service, method, template, validator_class):
        self.service = service
        self.method = method
        self.template = template
        self.params = {}  # (in, name) -> (schema, required, style)
        self.exploded = []  # object query parameters spread into their properties
        self.body = None  # schema, or {} for "any"
        self.body_required = False
        self.responses = {}  # status text -> schema or None
        self.validator_class = validator_class
        self.regex = template_regex(template)
        self.literal = sum(1 for s in template.split("/") if s and "{" not in s)

    def name(self):
        return f"{self.service} {self.method.upper()} {self.template}"


def template_regex(template, greedy_last=False):
    parts = []
    segments = template.strip("/").split("/") if template.strip("/") else []
    for i, segment in enumerate(segments):
        pattern = ""
        for literal, name in re.findall(r"([^{]*)(?:\{([^}]+)\})?", segment):
            pattern += re.escape(literal)
            if name:
                # A file path in the last place spans segments ("contents/{filepath}").
                last = i == len(segments) - 1 and segment == "{" + name + "}" and "path" in name
                any_chars = ".+" if (greedy_last and last) else "[^/]*"
                pattern += f"(?P<{re.sub(r'[^A-Za-z0-9_]', '_', name)}>{any_chars})"
        parts.append(pattern)
    return re.compile("^/" + "/".join(parts) + "$")


def swagger_param_schema(param):
    schema = {k: param[k] for k in ("type", "format", "pattern", "enum", "items", "minimum",
                                    "maximum", "exclusiveMinimum", "exclusiveMaximum",
                                    "maxLength", "minLength") if k in param}
    return schema


def go_nullable(node):
    """A schema of the forge in which objects and lists may also be null: its document is
    made from Go types, and a nil pointer or slice goes out as null."""
    if isinstance(node, list):
        return [go_nullable(item) for item in node]
    if not isinstance(node, dict):
        return node
    out = {key: go_nullable(value) for key, value in node.items()}
    if out.get("type") in ("object", "array"):
        out["type"] = [out["type"], "null"]
    return out


def load_forgejo(api_dir, docs):
    path = os.path.join(api_dir, FORGEJO_DOCUMENT)
    doc = docs.get(path)
    # The document gives the contents of a path as one entry, but the forge lists a folder
    # (the path "contents/{filepath}" shares that answer) as a list of entries.
    contents = doc["responses"]["ContentsResponse"]
    if "anyOf" not in contents["schema"]:
        contents["schema"] = {"anyOf": [contents["schema"],
                                        {"type": "array", "items": contents["schema"]}]}
    base = doc.get("basePath", "/api/v1")
    ops = []
    for template, item in doc["paths"].items():
        shared = item.get("parameters", [])
        for method, op in item.items():
            if method == "parameters":
                continue
            operation = Operation("forgejo", method, base + template, jsonschema.Draft4Validator)
            for param in shared + op.get("parameters", []):
                param = docs.inline(param, path, None)
                if param["in"] == "body":
                    operation.body = go_nullable(param.get("schema", {}))
                    operation.body_required = param.get("required", False)
                else:
                    operation.params[(param["in"], param["name"])] = (
                        swagger_param_schema(param), param.get("required", False),
                        param.get("collectionFormat", "csv"))
            for status, answer in op.get("responses", {}).items():
                answer = docs.inline(answer, path, None)
                operation.responses[str(status)] = go_nullable(answer.get("schema"))
            ops.append(operation)
    return ops


def load_openapi3(service, path, docs, base, validator_class, nullable_keyword):
    doc = docs.get(path)
    ops = []
    for template, item in doc.get("paths", {}).items():
        shared = item.get("parameters", [])
        for method, op in item.items():
            if method not in ("get", "put", "post", "delete", "patch", "head", "options"):
                continue
            operation = Operation(service, method, base + template, validator_class)
            for param in shared + op.get("parameters", []):
                param = docs.inline(param, path, nullable_keyword)
                schema = param.get("schema", {})
                if (param["in"] == "query" and schema.get("type") == "object"
                        and param.get("explode", True) and param.get("style", "form") == "form"):
                    operation.exploded.append((schema, param.get("required", False)))
                    continue
                operation.params[(param["in"], param["name"])] = (
                    schema, param.get("required", param["in"] == "path"),
                    "multi" if param.get("explode", True) else "csv")
            body = op.get("requestBody")
            if body:
                body = docs.inline(body, path, nullable_keyword)
                content = body.get("content", {})
                media = content.get("application/json") or next(iter(content.values()), {})
                operation.body = media.get("schema", {})
                operation.body_required = body.get("required", False)
            for status, answer in op.get("responses", {}).items():
                answer = docs.inline(answer, path, nullable_keyword)
                content = answer.get("content", {})
                media = content.get("application/json")
                operation.responses[str(status)] = media.get("schema") if media else None
            ops.append(operation)
    return ops


def matrix_base(doc):
    for server in doc.get("servers", []):
        base = server.get("variables", {}).get("basePath", {}).get("default")
        if base:
            return base
    return "/_matrix/client/v3"


def load_loki(path):
    """The log store's operations from its Markdown reference (it publishes no OpenAPI): each
    endpoint line in a code block, with the query parameters listed after it as
    "- `name`: ..."; "Supported values are `a` or `b`" gives an enum."""
    ops = []
    current = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            endpoint = re.match(r"^(GET|POST|PUT|DELETE|PATCH) (/loki/\S+|/api/\S+)\s*$", line)
            if endpoint:
                if not ops or ops[-1] not in current:
                    current = []
                op = Operation("loki", endpoint.group(1).lower(), endpoint.group(2),
                               jsonschema.Draft4Validator)
                op.body = {}
                ops.append(op)
                current.append(op)
                continue
            if line.startswith("## "):
                current = []
                continue
            param = re.match(r"^- `([A-Za-z_]+)`: (.*)", line)
            if param and current:
                schema = {"type": "string"}
                values = re.search(r"Supported values are ((?:`[^`]+`(?:, | or )?)+)", param.group(2))
                if values:
                    schema["enum"] = re.findall(r"`([^`]+)`", values.group(1))
                for op in current:
                    op.params[("query", param.group(1))] = (schema, False, "csv")
    return ops


def load_services(api_dir):
    docs = Documents()
    services = {"forgejo": load_forgejo(api_dir, docs),
                "loki": load_loki(os.path.join(api_dir, "loki-http-api.md"))}
    matrix = []
    for path in sorted(glob.glob(os.path.join(api_dir, "matrix/data/api/client-server/*.yaml"))):
        doc = docs.get(path)
        matrix += load_openapi3("matrix", path, docs, matrix_base(doc), jsonschema.Draft202012Validator, None)
    services["matrix"] = matrix
    services["sourcebot"] = load_openapi3(
        "sourcebot", os.path.join(api_dir, "sourcebot-public.openapi.json"), docs, "",
        jsonschema.Draft4Validator, "nullable")
    typesense = os.path.join(api_dir, "typesense-openapi.yml")
    # The document describes a hit's document as "any key-value pair" yet types every value
    # as an object; a real collection's fields are strings, numbers and lists.
    hit = docs.get(typesense)["components"]["schemas"]["SearchResultHit"]["properties"]
    hit["document"]["additionalProperties"] = True
    services["typesense"] = load_openapi3("typesense", typesense, docs, "",
                                          jsonschema.Draft4Validator, "nullable")
    return services


def service_of(path, services):
    if path.startswith("/api/v1/"):
        return "forgejo"
    if path.startswith("/_matrix/client/"):
        return "matrix"
    if path.startswith("/loki/"):
        return "loki"
    if path in ("/api/search", "/api/repos") or path.startswith("/api/"):
        return "sourcebot"
    for op in services["typesense"]:
        if op.regex.match(path):
            return "typesense"
    return None


def find_operations(path, services, service):
    """The operations whose template fits the path, the most literal first."""
    candidates = [op for op in services[service] if op.regex.match(path)]
    if not candidates:
        candidates = [op for op in services[service]
                      if template_regex(op.template, greedy_last=True).match(path)]
    return sorted(candidates, key=lambda op: -op.literal)


def coerce(value, schema, style="csv"):
    """A query or path text as the value its schema describes; raises ValueError."""
    kind = schema.get("type")
    if isinstance(kind, list):
        kind = next((k for k in kind if k != "null"), None)
    if kind == "integer":
        if not re.fullmatch(r"-?\d+", value):
            raise ValueError(f"{value!r} is not an integer")
        return int(value)
    if kind == "number":
        try:
            return float(value)
        except ValueError:
            raise ValueError(f"{value!r} is not a number") from None
    if kind == "boolean":
        if value not in ("true", "false"):
            raise ValueError(f"{value!r} is not a boolean")
        return value == "true"
    if kind == "array":
        items = value.split(",") if style != "multi" else [value]
        return [coerce(item, schema.get("items", {})) for item in items]
    return value


def schema_errors(validator_class, schema, value):
    validator = validator_class(schema)
    return [f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message[:200]}"
            for e in validator.iter_errors(value)][:3]


def check_parameters(op, path, query):
    problems = []
    match = op.regex.match(path) or template_regex(op.template, greedy_last=True).match(path)
    path_values = {}
    names = re.findall(r"\{([^}]+)\}", op.template)
    for name in names:
        key = re.sub(r"[^A-Za-z0-9_]", "_", name)
        path_values[name] = unquote(match.group(key))
    for name, value in path_values.items():
        schema, _, style = op.params.get(("path", name), ({}, True, "csv"))
        try:
            coerced = coerce(value, schema, style)
        except ValueError as e:
            problems.append(f"path parameter {name}: {e}")
            continue
        for error in schema_errors(op.validator_class, schema, coerced):
            problems.append(f"path parameter {name}={value!r}: {error}")
    exploded = {}
    for schema, _ in op.exploded:
        for name, prop in schema.get("properties", {}).items():
            exploded[name] = prop
    seen = set()
    for name, value in query:
        seen.add(name)
        if ("query", name) in op.params:
            schema, _, style = op.params[("query", name)]
        elif name in exploded:
            schema, style = exploded[name], "csv"
        else:
            problems.append(f"undefined query parameter {name!r}")
            continue
        try:
            coerced = coerce(value, schema, style)
        except ValueError as e:
            problems.append(f"query parameter {name}: {e}")
            continue
        for error in schema_errors(op.validator_class, schema, coerced):
            problems.append(f"query parameter {name}={value!r}: {error}")
    for (where, name), (_, required, _) in op.params.items():
        if where == "query" and required and name not in seen:
            problems.append(f"required query parameter {name!r} missing")
    for schema, required in op.exploded:
        for name in schema.get("required", []) if required else []:
            if name not in seen:
                problems.append(f"required query parameter {name!r} missing")
    return problems


def parse_json(text):
    try:
        return True, json.loads(text)
    except (TypeError, ValueError):
        return False, None


def check_body(op, body, content_type):
    if body is None or body == "":
        return ["required request body missing"] if op.body_required else []
    if op.body is None:
        return ["a request body the operation does not take"]
    if content_type and "json" not in content_type:
        return []
    ok, value = parse_json(body)
    if not ok:
        return ["request body is not JSON"]
    return [f"request body: {e}" for e in schema_errors(op.validator_class, op.body, value)]


def response_schema(op, status):
    text = str(status)
    for key in (text, text[0] + "XX", text[0] + "xx", "default"):
        if key in op.responses:
            return True, op.responses[key]
    return False, None


def check_answer(op, status, body):
    # A 5xx answer is often a proxy's in front of the service, not the service's own.
    if status == 0 or status >= 500:
        return []
    documented, schema = response_schema(op, status)
    if not documented or not schema:
        return []
    ok, value = parse_json(body)
    if not ok:
        return [f"answer {status} is not JSON"] if body.strip() else []
    return [f"answer {status}: {e}" for e in schema_errors(op.validator_class, schema, value)]


def read_exchanges(log_dir):
    for path in sorted(glob.glob(os.path.join(log_dir, "*.jsonl"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if line:
                    yield json.loads(line)


def read_exemptions(path):
    """{"answers": [patterns], "requests": [patterns]} from lines "<kind> <test pattern>"."""
    exemptions = {"answers": [], "requests": []}
    if not path or not os.path.exists(path):
        return exemptions
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            kind, _, pattern = line.partition(" ")
            if kind not in exemptions or not pattern.strip():
                raise SystemExit(f"{path}:{number}: expected 'answers <test>' or 'requests <test>'")
            exemptions[kind].append(pattern.strip())
    return exemptions


def exempt(test, patterns):
    return any(fnmatch.fnmatchcase(test, pattern) for pattern in patterns)


def check(services, exchanges, exemptions):
    """Problems as {(operation, problem): [tests]} and counts by service."""
    problems = {}
    counts = {}
    operation_cache = {}
    for exchange in exchanges:
        target = exchange["target"]
        split = urlsplit(target if "://" in target else "http://host" + target)
        path = split.path
        service = service_of(path, services)
        counts[service or "other"] = counts.get(service or "other", 0) + 1
        if service is None:
            continue
        test = exchange.get("test") or "(no test)"
        if exempt(test, exemptions["requests"]):
            continue
        method = exchange["method"].lower()
        key = (service, path, method)
        if key not in operation_cache:
            candidates = find_operations(path, services, service)
            operation_cache[key] = (candidates, next((op for op in candidates if op.method == method), None))
        candidates, op = operation_cache[key]

        def note(where, problem):
            problems.setdefault((where, problem), []).append(test)

        if not candidates:
            note(f"{service} {method.upper()} {path}", "no such operation")
            continue
        if op is None:
            note(f"{service} {method.upper()} {path}", f"no {method.upper()} operation on {candidates[0].template}")
            continue
        query = parse_qsl(split.query, keep_blank_values=True)
        found = check_parameters(op, path, query)
        if not exchange.get("request_cut"):
            found += check_body(op, exchange.get("request_body"), exchange.get("request_type", ""))
        if not exempt(test, exemptions["answers"]) and not exchange.get("response_cut"):
            found += check_answer(op, exchange.get("status", 0), exchange.get("response_body", ""))
        for problem in found:
            note(op.name(), problem)
    return problems, counts


def report(problems, counts, out):
    checked = ", ".join(f"{n} {s}" for s, n in sorted(counts.items()))
    if not problems:
        print(f"contract check: all exchanges conform ({checked})", file=out)
        return 0
    print(f"contract check: {len(problems)} kinds of exchange do not conform ({checked})", file=out)
    for (where, problem), tests in sorted(problems.items()):
        names = sorted(set(tests))
        shown = ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")
        print(f"  {where}: {problem} ({len(tests)}x; {shown})", file=out)
    return 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--api-dir", required=True)
    parser.add_argument("--logs", required=True, help="folder of *.jsonl exchange logs")
    parser.add_argument("--exempt", help="file of tests whose answers or requests are off-contract on purpose")
    args = parser.parse_args(argv)
    if not os.path.exists(os.path.join(args.api_dir, FORGEJO_DOCUMENT)):
        print(f"contract check skipped: no API documents at {args.api_dir}")
        return SKIP
    services = load_services(args.api_dir)
    problems, counts = check(services, read_exchanges(args.logs), read_exemptions(args.exempt))
    return report(problems, counts, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
