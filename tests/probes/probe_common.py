"""What every probe shares: the real server and the cloud stand-in started as child processes in
a temporary HOME, a raw HTTP client that sends exactly the bytes it is given, tokens, and the
file checks (snapshots, JSON files, SQLite databases, temporaries).

Python 3 standard library only."""

import argparse
import base64
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

DATA_DIR = ".kovra-trade-hk"


def parse_args(description, extra=None):
    """--server and --stub name the binaries (CTest passes them); --seed fixes the randomness."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--server", required=True, help="the kovra-trade binary")
    parser.add_argument("--stub", required=True, help="the cloud-stub binary")
    parser.add_argument("--seed", type=int, default=19)
    if extra:
        extra(parser)
    args = parser.parse_args()
    args.server, args.stub = os.path.abspath(args.server), os.path.abspath(args.stub)
    return args


def log(*parts):
    print("[probe]", *parts, flush=True)


def fail(message):
    print("[probe] FAILED:", message, flush=True)
    sys.exit(1)


def conclude(problems, shown=40):
    """Prints the first `shown` problems and fails, or says ok when there are none."""
    if problems:
        for p in problems[:shown]:
            print("  -", p)
        fail(f"{len(problems)} problems")
    log("ok")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(payload):
    """A token of the cloud's shape (the server reads its claims unverified, as in the tests)."""
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64url(json.dumps(payload).encode())
    return f"{header}.{body}.{b64url(b'probe-signature')}"


def token_for(user, mode="live"):
    return token({"sub": user, "mode": mode})


class Stub:
    """The cloud stand-in on a free port."""

    def __init__(self, binary, workdir):
        self.port = free_port()
        self.log_path = os.path.join(workdir, "stub.log")
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([binary, "--port", str(self.port)], stdout=self._log,
                                     stderr=subprocess.STDOUT, cwd=workdir, start_new_session=True)
        if not wait_for_port(self.port):
            fail("the cloud stand-in did not start")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        kill(self.proc)
        self._log.close()


def kill(proc, sig=signal.SIGKILL):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        proc.wait()


class Server:
    """The real server on a free port, with HOME and the working directory inside `root` (a
    temporary folder), so whatever it writes outside its data folder can be found."""

    def __init__(self, binary, backend, root, extra_args=(), env=None, preexec=None):
        self.binary = binary
        self.backend = backend
        self.root = root
        self.home = os.path.join(root, "home")
        self.cwd = os.path.join(root, "cwd")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.cwd, exist_ok=True)
        self.log_path = os.path.join(root, "server.log")
        self.extra_args = list(extra_args)
        self.env = dict(env or {})
        self.preexec = preexec
        self.port = free_port()
        self.proc = None

    @property
    def data_root(self):
        return os.path.join(self.home, DATA_DIR)

    def start(self, timeout=20.0):
        env = {k: v for k, v in os.environ.items()
               if k not in ("KOVRA_AUTH_TOKEN", "KOVRA_LLM_GATEWAY_URL")}
        env.update({"HOME": self.home, "KOVRA_IBKR_PORTS": "off"})
        env.update(self.env)
        argv = [self.binary, "--port", str(self.port), "--backend", self.backend, "--no-browser",
                *self.extra_args]
        with open(self.log_path, "ab") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, cwd=self.cwd,
                                         env=env, start_new_session=True, preexec_fn=self.preexec)
        if not wait_for_port(self.port, timeout):
            fail("the server did not start:\n" + self.output()[-3000:])

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is not None:
            kill(self.proc)

    def stop(self):
        if self.proc is not None:
            kill(self.proc, signal.SIGTERM if self.alive() else signal.SIGKILL)

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def text(self):
        return self.body.decode("utf-8", "replace")


class Broken(Exception):
    """The connection closed or timed out before a whole answer came."""


def _read_until(sock, buf, marker, deadline):
    while marker not in buf:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise Broken("timed out")
        if not chunk:
            raise Broken("closed")
        buf += chunk
    return buf


def _read_exact(sock, buf, n, deadline):
    while len(buf) < n:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise Broken("timed out")
        if not chunk:
            raise Broken("closed")
        buf += chunk
    return buf


def read_response(sock, timeout=30.0, head_only=False):
    """Reads one answer (Content-Length, chunked or until close)."""
    deadline = time.monotonic() + timeout
    buf = _read_until(sock, b"", b"\r\n\r\n", deadline)
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise Broken("not an HTTP answer: " + lines[0][:80])
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if head_only or status in (204, 304):
        return Response(status, headers, b"")
    if "content-length" in headers:
        n = int(headers["content-length"])
        rest = _read_exact(sock, rest, n, deadline)
        return Response(status, headers, rest[:n])
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            rest = _read_until(sock, rest, b"\r\n", deadline)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            rest = _read_exact(sock, rest, size + 2, deadline)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                return Response(status, headers, body)
    while True:  # until the server closes
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise Broken("timed out")
        if not chunk:
            return Response(status, headers, rest)
        rest += chunk


def send_raw(port, data, timeout=30.0):
    """Sends the bytes as they are and reads one answer; a closed connection raises Broken."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and close before reading a large body
        try:
            return read_response(sock, timeout)
        except ConnectionResetError:
            raise Broken("reset")


def request_bytes(method, target, body=b"", headers=None, content_type="application/json"):
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {target} HTTP/1.1".encode("latin-1", "replace") if isinstance(target, str)
             else method.encode() + b" " + target + b" HTTP/1.1",
             b"Host: 127.0.0.1", b"Connection: close"]
    if content_type:
        lines.append(b"Content-Type: " + content_type.encode())
    for name, value in (headers or {}).items():
        lines.append(name.encode() + b": " + (value if isinstance(value, bytes) else value.encode()))
    if body or method in ("POST", "PUT", "PATCH"):
        lines.append(b"Content-Length: " + str(len(body)).encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def call(port, method, target, body=None, tok=None, timeout=30.0, headers=None):
    """A well-formed request; a dict or list body goes as JSON."""
    hdrs = dict(headers or {})
    if tok:
        hdrs["Authorization"] = "Bearer " + tok
    raw = body if isinstance(body, (bytes, str)) else (json.dumps(body) if body is not None else b"")
    return send_raw(port, request_bytes(method, target, raw, hdrs), timeout)


# ------------------------------------------------------------------------------------ file checks

_TEMPORARY = re.compile(r"^\..*\.(tmp|new)-\d+-\d+$")


def is_temporary_name(name):
    """The server's temporaries: ".<name>.tmp-<pid>-<n>" or ".<name>.new-<pid>-<n>"."""
    return bool(_TEMPORARY.match(name))


def snapshot(root, skip=()):
    """{relative path: (size, mtime_ns)} of every file under root, except the `skip` folders."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = [d for d in dirnames if os.path.normpath(os.path.join(rel_dir, d)) not in skip]
        for name in filenames:
            path = os.path.join(dirpath, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            out[os.path.normpath(os.path.join(rel_dir, name))] = (st.st_size, st.st_mtime_ns)
        for name in dirnames:
            out[os.path.normpath(os.path.join(rel_dir, name)) + "/"] = (0, 0)
    return out


def diff_snapshots(before, after):
    changes = []
    for path in sorted(set(before) | set(after)):
        if path not in before:
            changes.append("new " + path)
        elif path not in after:
            changes.append("gone " + path)
        elif before[path] != after[path] and not path.endswith("/"):
            changes.append("changed " + path)
    return changes


def check_data_files(root):
    """Every JSON file parses, every SQLite database passes its integrity check; returns the
    problems found and the number of files of each kind."""
    problems, counts = [], {"json": 0, "sqlite": 0}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if name.endswith(".json") and not is_temporary_name(name):
                counts["json"] += 1
                try:
                    with open(path, "rb") as f:
                        json.loads(f.read().decode("utf-8"))
                except (ValueError, UnicodeDecodeError) as e:
                    problems.append(f"{rel}: not JSON ({e})")
            elif name.endswith((".db", ".sqlite", ".sqlite3")):
                counts["sqlite"] += 1
                try:
                    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
                    try:
                        result = con.execute("PRAGMA integrity_check").fetchall()
                    finally:
                        con.close()
                    if result != [("ok",)]:
                        problems.append(f"{rel}: integrity_check says {result[:3]}")
                except sqlite3.Error as e:
                    problems.append(f"{rel}: cannot be checked ({e})")
    return problems, counts


# Signs of a stack or an exception's inner text (the machine's own paths are passed to leaks_in:
# a generic "/tmp/" would also match a path the probe itself sent and the answer echoes).
LEAK_PATTERNS = [
    re.compile(r"what\(\)|std::|terminate called|Traceback|Segmentation|0x[0-9a-f]{8,}"),
]


SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def private_paths(root, server_binary):
    """This machine's paths an answer must never show: the probe's temporary folder (the HOME and
    data folder are inside it), the build folder and the sources."""
    return [root, os.path.dirname(os.path.abspath(server_binary)), SOURCE_ROOT]


def leaks_in(text, private=()):
    """What in an answer gives away the machine: one of its paths (`private`: the temporary
    folder the server runs in, the build folder), or a stack or type name."""
    found = [p for p in private if p and p in text]
    for pattern in LEAK_PATTERNS:
        m = pattern.search(text)
        if m:
            found.append(m.group(0))
    return found
