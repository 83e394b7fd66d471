"""Two dispatchers on one throw-away PostgreSQL database, on loopback, for the fail-over
benchmark and the fault campaign (imported, not run).

A Cluster starts the database (vorna_pg_server), the stand-in forge and relay, stand-in slots,
a front (a TCP forwarder on one port in front of both dispatchers, as a Service in front of
two replicas: each connection goes to the next dispatcher that accepts it) and two
`vorna dispatcher run --store ...` processes, "a" and "b", both given the front's URL as
--self-url. Every process is started by this module and stopped by its pid.
"""

import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = "bench/app"
TOKEN = "dispatcher-token"


def _end_with_parent():
    # A child ends with this process, however it ends (PR_SET_PDEATHSIG).
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)


def stop_on_sigterm():
    """SIGTERM (a time-out of the test runner) ends the script through its clean-up."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(base, method, path, body=None, timeout=30, headers=None):
    """(status, headers, body text); status 0 with the error as body when the call failed."""
    u = urllib.parse.urlparse(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        data = json.dumps(body) if isinstance(body, (dict, list)) else body
        conn.request(method, path, data, {"Content-Type": "application/json", **(headers or {})})
        reply = conn.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read().decode("utf-8", "replace")
    except (OSError, http.client.HTTPException) as e:
        return 0, {}, str(e)
    finally:
        conn.close()


def until(condition, bound, step=0.02):
    """Waits until condition() is true (returns its value) or `bound` seconds pass (None)."""
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(step)


class Proc:
    """One child process, its output (both streams) in <work>/<name>.out."""

    def __init__(self, work, name, argv):
        self.name = name
        self.argv = argv
        self.path = os.path.join(work, name + ".out")
        self.start()

    def start(self):
        self.out = open(self.path, "ab")
        self.mark = self.out.tell()  # what this run writes begins here (a restart appends)
        self.popen = subprocess.Popen(self.argv, stdout=self.out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, preexec_fn=_end_with_parent)

    @property
    def pid(self):
        return self.popen.pid

    def text(self, since=0):
        with open(self.path, "rb") as f:
            return f.read()[since:].decode("utf-8", "replace")

    def wait_for(self, pattern, bound=20):
        """Waits for the pattern in what the current run wrote."""
        m = until(lambda: re.search(pattern, self.text(self.mark), re.M), bound)
        if not m:
            raise RuntimeError(f"{self.name}: gave up waiting for {pattern!r}:\n{self.text()[-3000:]}")
        return m

    def alive(self):
        return self.popen.poll() is None

    def send_signal(self, sig):
        if self.alive():
            os.kill(self.popen.pid, sig)

    def stop(self, sig=signal.SIGTERM, bound=15):
        if self.alive():
            os.kill(self.popen.pid, sig)
            try:
                self.popen.wait(bound)
            except subprocess.TimeoutExpired:
                os.kill(self.popen.pid, signal.SIGKILL)
                self.popen.wait()
        self.out.close()


class Front:
    """A TCP forwarder: each connection goes to the first of the backends, from a rotating
    start, that accepts it (a killed dispatcher's port refuses, so it is passed over)."""

    def __init__(self, backends):
        self.backends = backends  # ports, mutable
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.next = 0
        self.closed = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closed:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        backend = None
        self.next += 1
        for i in range(len(self.backends)):
            port = self.backends[(self.next + i) % len(self.backends)]
            try:
                backend = socket.create_connection(("127.0.0.1", port), timeout=2)
                backend.settimeout(None)
                break
            except OSError:
                backend = None
        if backend is None:
            client.close()
            return

        def pipe(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        t = threading.Thread(target=pipe, args=(backend, client), daemon=True)
        t.start()
        pipe(client, backend)
        t.join()
        client.close()
        backend.close()

    def close(self):
        self.closed = True
        self.sock.close()


class Cluster:
    def __init__(self, build, slots=6, ttl_ms=2000, extra_flags=()):
        self.build = build
        self.bin = os.path.join(build, "vorna")
        self.standins = os.path.join(build, "vorna-standins")
        self.ttl_ms = ttl_ms
        self.extra_flags = list(extra_flags)
        self.work = tempfile.mkdtemp(prefix="vorna-failover-")
        self.procs = []
        self.front = None
        self.issues = 0
        try:
            self._start(slots)
        except BaseException:
            self.close()
            raise

    def _proc(self, name, argv):
        p = Proc(self.work, name, argv)
        self.procs.append(p)
        return p

    def _standin(self, name, *args):
        p = self._proc(name, [self.standins, *args])
        return p, p.wait_for(r"^listening on (\S+)").group(1)

    def _start(self, slots):
        pg = self._proc("postgres", [os.path.join(self.build, "vorna_pg_server")])
        self.target = pg.wait_for(r"^listening on (.+)$", 60).group(1)
        # Each dispatcher logs in with a role of its own, which a partition refuses.
        for name in ("a", "b"):
            self.sql(f"CREATE ROLE vorna_{name} LOGIN SUPERUSER")
        _, self.forge = self._standin("forge", "forge", "--plain", "--repo", REPO,
                                      "--user", f"{TOKEN}=dispatcher-bot")
        _, self.relay = self._standin("relay", "relay", "--plain")
        self.slots = {}
        for n in range(slots):
            _, url = self._standin(f"slot{n}", "slot", "--name", f"s{n}")
            self.slots[f"s{n}"] = url
        self.ports = {"a": free_port(), "b": free_port()}
        self.front = Front([self.ports["a"], self.ports["b"]])
        self.dispatchers = {}
        for name in ("a", "b"):
            self.dispatchers[name] = self._proc("dispatcher-" + name, self.dispatcher_argv(name))
        for p in self.dispatchers.values():
            p.wait_for(r"dispatcher: listening on", 30)
        self.leader_pid(20)

    def dispatcher_argv(self, name):
        argv = [self.bin, "dispatcher", "run", "--repo", REPO, "--relay", self.relay,
                "--port", str(self.ports[name]), "--self-url", self.front.url,
                "--forgejo-url", self.forge, "--forgejo-token", TOKEN,
                "--store", f"{self.target} user=vorna_{name} application_name=vorna-{name}",
                "--replica-url", f"http://127.0.0.1:{self.ports[name]}",
                "--lease-ttl", f"{self.ttl_ms}ms"]
        for slot, url in self.slots.items():
            argv += ["--slot", f"{slot}={url}"]
        return argv + self.extra_flags

    def restart(self, name):
        p = self.dispatchers[name]
        p.stop(signal.SIGKILL)
        p.start()
        p.wait_for(r"dispatcher: listening on", 30)

    def sql(self, statement):
        out = subprocess.run(["psql", self.target, "-XAtqc", statement], capture_output=True,
                             text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError(f"psql: {out.stderr.strip()}")
        return out.stdout.strip()

    def leader(self):
        """(pid, epoch) of the current, unexpired leader row, or None."""
        try:
            row = self.sql("SELECT holder, epoch FROM vorna_leader WHERE repo = '" + REPO +
                           "' AND expires_at > clock_timestamp()")
        except (RuntimeError, subprocess.TimeoutExpired):
            return None
        if not row:
            return None
        holder, epoch = row.split("|")
        return int(holder.rsplit("-", 2)[1]), int(epoch)

    def leader_pid(self, bound):
        found = until(self.leader, bound)
        if not found:
            raise RuntimeError("no dispatcher leads")
        return found

    def name_of(self, pid):
        return next((n for n, p in self.dispatchers.items() if p.pid == pid), None)

    def cut(self, name):
        """Ends every database connection of one dispatcher (it reconnects)."""
        return self.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                        f"usename = 'vorna_{name}'")

    def partition(self, name, on):
        """Cuts one dispatcher off the database until called again with on=False: its role may
        not log in, and its connections are ended."""
        self.sql(f"ALTER ROLE vorna_{name} {'NOLOGIN' if on else 'LOGIN'}")
        if on:
            self.cut(name)

    def registered(self):
        """Whether the relay holds the dispatchers' registration (the front's URL)."""
        status, _, body = call(self.relay, "GET", "/registrations")
        return status == 200 and self.front.url + "/wakeup" in body

    def new_issues(self, count):
        first = self.issues + 1
        for n in range(first, first + count):
            status, _, body = call(self.forge, "POST", f"/api/v1/repos/{REPO}/issues",
                                   {"title": f"Issue {n}"},
                                   headers={"Authorization": f"token {TOKEN}"})
            if status != 201:
                raise RuntimeError(f"creating issue {n}: {status} {body}")
        self.issues += count
        return list(range(first, first + count))

    def comment(self, issue, text):
        """Posts one /claude comment through the relay, as the forge's webhook brings it; a 503
        (no leader known, or the routing backlog) is sent again after its Retry-After, as a
        relay should, for up to `retry_for` seconds. True when the dispatcher acknowledged it
        (answered 200)."""
        event = {"event": "issue_comment", "repo": REPO, "issue": issue, "user": "ann",
                 "title": f"Issue {issue}", "comment": text}
        deadline = time.monotonic() + 3 * self.ttl_ms / 1000 + 10
        while True:
            status, _, body = call(self.relay, "POST", "/events", event, timeout=60)
            delivered = json.loads(body).get("delivered", []) if status == 200 else []
            statuses = [d.get("status", 0) for d in delivered]
            if 200 in statuses:
                return True
            if statuses and all(s == 503 for s in statuses) and time.monotonic() < deadline:
                time.sleep(0.2)
                continue
            if not statuses and time.monotonic() < deadline:
                time.sleep(0.2)  # nobody registered yet: the forge's webhook found no one
                continue
            return False

    def dispatches(self):
        """slot -> the issues of the dispatch events it received, in order."""
        out = {}
        for slot, url in self.slots.items():
            status, _, body = call(url, "GET", "/events")
            if status != 200:
                raise RuntimeError(f"slot {slot}: {status} {body}")
            out[slot] = [e.get("issue") for e in json.loads(body) if e.get("event") == "dispatch"]
        return out

    def free_all(self):
        for slot in self.slots:
            until(lambda: call(self.front.url, "POST", "/slot/free", {"slot": slot})[0] == 200, 20,
                  0.1)

    def close(self):
        for p in reversed(self.procs):
            try:
                p.stop()
            except Exception:
                pass
        if self.front:
            self.front.close()
        if os.environ.get("FAILOVER_KEEP"):
            print(f"kept {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)
