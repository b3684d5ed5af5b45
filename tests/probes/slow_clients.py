#!/usr/bin/env python3
"""Slow and idle clients: a client sending its request head one byte per second, and 2,000 idle
keep-alive connections, while other clients are served; the trickling head and a body sent one
byte per second are cut at the read time-outs (10 s for a head; a body gets 10 s plus one second
per 16 KB), and the server is still answering afterwards.

The latencies and thread counts printed are measurements; the checks are that every request of
the other clients is answered and that the slow connections are closed by the server.

    slow_clients.py --server BIN --stub BIN [--idle N]
"""

import os
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_common as pc  # noqa: E402

HEAD_TIMEOUT = 10.0
BODY_GRACE = 10.0
CUT_MARGIN = 8.0  # a loaded 2-core machine may close a little late


def trickle(port, data, interval, result, key):
    """Sends `data` one byte per `interval`; records when the server closed the connection."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            for i in range(len(data)):
                try:
                    s.sendall(data[i:i + 1])
                except OSError:
                    break
                # the server closing shows as a readable end of stream
                s.settimeout(interval)
                try:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    result[key + "_answer"] = chunk[:80]
                    # an answer (408 or an error) then the close
                    s.settimeout(CUT_MARGIN)
                    while s.recv(4096):
                        pass
                    break
                except socket.timeout:
                    continue
                except OSError:
                    break
            else:
                result[key] = None  # everything sent and nothing happened
                return
    except OSError as e:
        result[key + "_error"] = str(e)
    result[key] = time.monotonic() - started


def served(port, tok, count, latencies, failures):
    for _ in range(count):
        t0 = time.monotonic()
        try:
            res = pc.call(port, "GET", "/api/local/settings", None, tok, timeout=10)
            if res.status != 200:
                failures.append(f"answered {res.status}")
        except (pc.Broken, OSError) as e:
            failures.append(f"not answered: {e}")
        latencies.append(time.monotonic() - t0)
        time.sleep(0.05)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0.0


def main():
    args = pc.parse_args(__doc__, lambda p: p.add_argument("--idle", type=int, default=2000))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.idle + 1024
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))  # the server inherits it
    root = tempfile.mkdtemp(prefix="kovra-probe-")
    stub = server = None
    problems = []
    idle = []
    try:
        stub = pc.Stub(args.stub, root)
        server = pc.Server(args.server, stub.url, root, ["--no-agent"])
        server.start()
        tok = pc.token_for("slow", "live")
        threads_before = server.threads()
        rss_before = server.rss_kb()

        # 1. A head one byte per second, a body one byte per second, and others served meanwhile.
        result = {}
        head = b"GET /api/local/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 60 + b"\r\n\r\n"
        body_head = (b"POST /api/local/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 200\r\n\r\n")
        slow = [threading.Thread(target=trickle, args=(server.port, head, 1.0, result, "head")),
                threading.Thread(target=lambda: body_trickle(server.port, body_head, result))]
        for t in slow:
            t.start()
        latencies, failures = [], []
        served(server.port, tok, 60, latencies, failures)
        for t in slow:
            t.join(HEAD_TIMEOUT + BODY_GRACE + 30)
        problems += [f"while a client trickled: {f}" for f in failures]
        pc.log(f"beside the trickling clients: {len(latencies)} requests, median "
               f"{percentile(latencies, 0.5) * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms")
        cut = result.get("head")
        if cut is None or cut > HEAD_TIMEOUT + CUT_MARGIN:
            problems.append(f"a head sent one byte per second was not cut at the head time-out ({cut})")
        else:
            pc.log(f"a head sent one byte per second was cut after {cut:.1f} s")
        cut = result.get("body")
        if cut is None or cut > BODY_GRACE + CUT_MARGIN:
            problems.append(f"a body sent one byte per second was not cut at its read time-out ({cut})")
        else:
            pc.log(f"a body sent one byte per second was cut after {cut:.1f} s")

        # 2. Idle keep-alive connections: each made one request and stays open.
        request = b"GET /api/local/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tok.encode() + b"\r\n\r\n"
        t0 = time.monotonic()
        for i in range(args.idle):
            try:
                s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                s.sendall(request)
                pc.read_response(s, 10)
                idle.append(s)
            except (OSError, pc.Broken) as e:
                problems.append(f"idle connection {i} could not be opened and served: {e}")
                break
        pc.log(f"{len(idle)} idle keep-alive connections opened in {time.monotonic() - t0:.1f} s; "
               f"server threads {server.threads()} (before {threads_before}), resident "
               f"{server.rss_kb() // 1024} MB (before {rss_before // 1024} MB)")
        latencies, failures = [], []
        served(server.port, tok, 40, latencies, failures)
        problems += [f"with {len(idle)} idle connections: {f}" for f in failures]
        pc.log(f"beside them: {len(latencies)} requests, median {percentile(latencies, 0.5) * 1000:.1f} ms, "
               f"max {max(latencies) * 1000:.1f} ms")
        # The idle ones are still usable: a second request on some of them is answered.
        for s in idle[:: max(1, len(idle) // 20)]:
            try:
                s.sendall(request)
                if pc.read_response(s, 10).status != 200:
                    problems.append("an idle connection's second request was refused")
            except (OSError, pc.Broken) as e:
                problems.append(f"an idle connection's second request was not answered: {e}")
        if not server.alive():
            problems.append("the server died")
        pc.conclude(problems, 30)
    finally:
        for s in idle:
            s.close()
        if server:
            server.stop()
        if stub:
            stub.stop()
        shutil.rmtree(root, ignore_errors=True)


def body_trickle(port, head, result):
    """Sends the head at once, then the body one byte per second."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(head)
            for _ in range(200):
                try:
                    s.sendall(b" ")
                except OSError:
                    break
                s.settimeout(1.0)
                try:
                    if not s.recv(4096):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            else:
                result["body"] = None
                return
    except OSError as e:
        result["body_error"] = str(e)
    result["body"] = time.monotonic() - started


if __name__ == "__main__":
    main()
