#!/usr/bin/env python3
"""Many stand-in slots in one process, for the fleet benchmark (loopback only).

Usage: fleet_slots.py COUNT DEAD_KIND SLOTS_FILE
  COUNT slots named s000, s001, ...; every tenth one, from s000 on, is dead: with DEAD_KIND
  "hang" its port accepts and never answers, with "refuse" its port is bound but not
  listening, so a connection is refused. A live slot answers /healthz with its name and takes
  every POST to /wakeup with 200, noting when each dispatch arrived (CLOCK_MONOTONIC, which
  every process on the machine shares).
  SLOTS_FILE gets one "--slot NAME=URL" value a line. A control port answers
  GET /dispatched?issue=N&after=T with {"slot":...,"t":...}: the first dispatch for issue N
  that arrived after T, waiting up to 30 s for it (404 after that).
Prints "listening on <control URL>" once every port is up; runs until killed.
"""

import asyncio
import json
import socket
import sys
import time
from urllib.parse import parse_qs, urlsplit

dispatches = {}  # issue -> [(t, slot)]
arrived = None  # asyncio.Condition


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return method, target, body


def reply(writer, status, body=b"", kind="application/json", close=False):
    reason = {200: "OK", 404: "Not Found", 405: "Method Not Allowed"}.get(status, "OK")
    head = [f"HTTP/1.1 {status} {reason}", f"Content-Type: {kind}", f"Content-Length: {len(body)}"]
    if close:
        head.append("Connection: close")
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)


def slot_handler(name):
    health = json.dumps({"slot": name, "status": "ok"}).encode() + b"\n"

    async def handle(reader, writer):
        try:
            while True:
                method, target, body = await read_request(reader)
                now = time.monotonic()
                path = urlsplit(target).path
                if path == "/healthz":
                    reply(writer, 200, health)
                elif path == "/wakeup" and method == "POST":
                    try:
                        event = json.loads(body)
                    except ValueError:
                        event = {}
                    if isinstance(event, dict) and event.get("event") == "dispatch":
                        dispatches.setdefault(event.get("issue"), []).append((now, name))
                        async with arrived:
                            arrived.notify_all()
                    reply(writer, 200)
                else:
                    reply(writer, 404, b"not found\n", "text/plain")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            writer.close()

    return handle


async def hang(reader, writer):
    held.append(writer)  # never answered; closed by the client's time-out
    try:
        await reader.read()
    except ConnectionError:
        pass


async def control(reader, writer):
    try:
        method, target, _ = await read_request(reader)
        query = parse_qs(urlsplit(target).query)
        issue = int(query["issue"][0])
        after = float(query.get("after", ["0"])[0])
        deadline = time.monotonic() + 30

        def found():
            return next(((t, s) for t, s in dispatches.get(issue, []) if t > after), None)

        async with arrived:
            while found() is None and time.monotonic() < deadline:
                try:
                    await asyncio.wait_for(arrived.wait(), deadline - time.monotonic())
                except asyncio.TimeoutError:
                    break
        hit = found()
        if hit is None:
            reply(writer, 404, b"{}", close=True)
        else:
            reply(writer, 200, json.dumps({"slot": hit[1], "t": hit[0]}).encode(), close=True)
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    except Exception as e:  # a broken control request: said, and the connection closed
        print(f"fleet control: {e!r}", file=sys.stderr, flush=True)
    finally:
        writer.close()


held = []
bound = []  # the refusing ports' sockets, kept bound


async def main():
    global arrived
    count, dead_kind, slots_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    arrived = asyncio.Condition()
    lines = []
    for i in range(count):
        name = f"s{i:03d}"
        if i % 10 == 0 and dead_kind == "refuse":
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            bound.append(s)
            port = s.getsockname()[1]
        else:
            handler = hang if i % 10 == 0 else slot_handler(name)
            server = await asyncio.start_server(handler, "127.0.0.1", 0, backlog=512)
            port = server.sockets[0].getsockname()[1]
        lines.append(f"{name}=http://127.0.0.1:{port}")
    with open(slots_file, "w") as f:
        f.write("\n".join(lines) + "\n")
    server = await asyncio.start_server(control, "127.0.0.1", 0, backlog=512)
    print(f"listening on http://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
