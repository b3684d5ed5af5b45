#!/usr/bin/env python3
"""Bad input everywhere: every registered route is called with random methods, malformed and
deeply nested JSON, invalid UTF-8, huge headers and query strings, bodies over the limit, wrong
content types and path traversal in every path and query parameter (and in the body fields that
name files). The server must stay up, answer in its own words (no 500, no stack, no path of this
machine), write nothing outside its data folder, and its memory must not grow from one round of
the same cases to the next.

    bad_input.py --server BIN --stub BIN [--seed N] [--cases N] [--rounds N]
"""

import json
import os
import random
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_common as pc  # noqa: E402

# Every route the server registers (method set, pattern); "{x}" is one segment, "{x:path}" the
# rest of the path. Keep in step with the r.get / r.post / r.put / r.patch / r.del / r.add calls.
ROUTES = [
    # static UI
    ("GET", "/"), ("GET", "/favicon.ico"), ("GET", "/assets/{path:path}"), ("GET", "/{full_path:path}"),
    # settings, token, release
    ("POST", "/api/local/save-token"), ("GET", "/api/local/settings"), ("POST", "/api/local/settings"),
    ("GET", "/api/local/release/check"), ("GET", "/api/local/release/latest"),
    ("GET", "/api/local/release/download"), ("POST", "/api/local/release/apply"),
    # projects
    ("GET", "/api/local/projects/list"), ("GET", "/api/local/projects/get"),
    ("PATCH", "/api/local/projects/meta"), ("GET", "/api/local/projects/files/list"),
    ("GET", "/api/local/projects/files/read"), ("POST", "/api/local/projects/files/write"),
    ("DELETE", "/api/local/projects/files"), ("POST", "/api/local/projects/ensure"),
    ("POST", "/api/local/projects/rename"),
    # stock files
    ("POST", "/api/local/stock-files/ensure-skeleton"), ("POST", "/api/local/stock-files/ensure-sector-skeleton"),
    ("GET", "/api/local/stock-files/sector-key"), ("GET", "/api/local/stock-files/list"),
    ("GET", "/api/local/stock-files/read"), ("POST", "/api/local/stock-files/write"),
    ("POST", "/api/local/stock-files/undo-write"), ("POST", "/api/local/stock-files/checkpoint/take"),
    ("POST", "/api/local/stock-files/checkpoint/restore"), ("POST", "/api/local/stock-files/upload"),
    ("POST", "/api/local/stock-files/rename"), ("POST", "/api/local/stock-files/open-folder"),
    # picks, preferences, watchlists
    ("GET", "/api/local/picks/{token}"), ("DELETE", "/api/local/picks/{token}"),
    ("GET", "/api/local/preferences/get"), ("POST", "/api/local/preferences/save"),
    ("POST", "/api/local/preferences/append-entry"), ("POST", "/api/local/preferences/clear"),
    ("GET", "/api/trade/watchlist"), ("POST", "/api/trade/watchlist"),
    ("PUT", "/api/trade/watchlist/{stock_code}"), ("DELETE", "/api/trade/watchlist/{stock_code}"),
    ("GET", "/api/trade/quarro/sector-watchlist"), ("POST", "/api/trade/quarro/sector-watchlist"),
    ("DELETE", "/api/trade/quarro/sector-watchlist/{item_name}"),
    # plans
    ("GET", "/api/local/plans/list"), ("GET", "/api/local/plans/get"), ("GET", "/api/local/plans/raw"),
    ("POST", "/api/local/plans/with-attach"), ("GET", "/api/local/plans/lint"),
    ("GET", "/api/local/plans/review"), ("POST", "/api/local/plans/exists-batch"),
    ("GET", "/api/local/plans/exists"), ("POST", "/api/local/plans/cancel"),
    ("POST", "/api/local/plans/cancel-buy-stages"), ("GET", "/api/local/plans/pending-signals"),
    ("GET", "/api/local/plans/pending-signals/all"), ("POST", "/api/local/plans/pending-signal/accept"),
    ("POST", "/api/local/plans/pending-signal/ignore"), ("DELETE", "/api/local/plans"),
    # trading: live and simulated
    *[(m, f"/api/local/{kind}{tail}") for kind in ("live", "sim") for m, tail in (
        ("GET", "/routes"), ("GET", "/routes/by-strategy"), ("GET", "/routes/by-stock"),
        ("DELETE", "/detach"), ("POST", "/update-mode"), ("GET", "/pending"),
        ("POST", "/pending/{id}/cancel"), ("GET", "/status"), ("GET", "/trades"))],
    ("POST", "/api/local/live/upgrade-version"), ("POST", "/api/local/live/circuit-breaker/reset"),
    ("POST", "/api/local/live/order"), ("POST", "/api/local/live/cancel-order"),
    ("GET", "/api/local/live/trades-archive"),
    ("GET", "/api/local/sim/account"), ("POST", "/api/local/sim/account/reset"),
    ("GET", "/api/local/sim/tasks"), ("POST", "/api/local/sim/attach"),
    ("POST", "/api/local/sim/update-custom-params"), ("POST", "/api/local/sim/reset"),
    # account views, notices, market data
    ("GET", "/api/local/portfolio/overview"), ("GET", "/api/local/portfolio/history"),
    ("GET", "/api/local/portfolio/cost-overrides"), ("POST", "/api/local/portfolio/cost-override"),
    ("GET", "/api/local/notifications/trade"), ("GET", "/api/local/notifications/plan-review"),
    ("GET", "/api/local/notifications/repo"),
    ("GET", "/api/trade/ibkr-account"), ("GET", "/api/trade/realtime-quote"),
    ("GET", "/api/trade/realtime-quote/{stock_code}"), ("GET", "/api/trade/realtime-quotes"),
    ("GET", "/api/trade/anomaly-distance"), ("GET", "/api/local/intraday"),
    ("GET", "/api/trade/indicators"), ("GET", "/api/trade/stock-data"), ("GET", "/api/trade/news"),
    ("GET", "/api/trade/available-stocks"),
    # archivist, chat, sessions
    ("GET", "/api/local/archivist/recent"), ("POST", "/api/local/archivist/{id}/revert"),
    ("POST", "/api/agent/chat-stream"), ("GET", "/api/agent/session-tail"),
    ("GET", "/api/agent/reports/{fname:path}"),
    ("GET", "/api/agent/sessions"), ("GET", "/api/agent/sessions/{key}"),
    ("DELETE", "/api/agent/sessions/{key}"), ("PUT", "/api/agent/sessions/{key}/title"),
    # cloud forwarders
    *[(m, f"/api/{area}/{{rest:path}}") for area in ("trade", "cloud", "llm", "auth", "cohort")
      for m in ("GET", "POST", "PUT", "DELETE")],
    ("GET", "/api/payment/{rest:path}"), ("POST", "/api/payment/{rest:path}"),
]

# Query and body fields the handlers read.
QUERY_FIELDS = ["code", "codes", "days", "flavor", "include_archived", "include_positions", "key",
                "limit", "name", "project_key", "sector_name", "session_id", "side", "since_id",
                "status", "stock_code", "stock_name", "strategy_key", "type", "path", "file"]
BODY_FIELDS = ["key", "name", "new_name", "old_name", "stock_code", "stock_name", "code", "content",
               "type", "title", "path", "file", "project_key", "strategy_key", "session_id", "mode",
               "data", "token", "msg", "stocks", "tags", "items"]

# Body limits: the uploads and the cloud forwarders take large bodies, every other route JSON.
LARGE_PREFIXES = ("/api/local/stock-files/", "/api/trade/", "/api/cloud/", "/api/llm/", "/api/auth/",
                  "/api/payment/", "/api/cohort/")
LARGE_LIMIT = 120 * 1024 * 1024
JSON_LIMIT = 8 * 1024 * 1024

# 500 answers the server's contract gives on purpose (each a message of its own, no detail of the
# machine): the session list answers an invalid user id with 500, and a token without a user is
# an internal error of the chat routes.
EXPECTED_500 = [
    (re.compile(r"^/api/agent/sessions(\?|$)"), re.compile(r"^user_id (has illegal chars|too long|empty)")),
    (re.compile(r"^/api/agent/(reports/|chat-stream|session-tail)"), re.compile(r"^token payload 缺少 sub / user_id$")),
]

MARKER = "kvprobe"  # in every traversal name, so an escaped file can be found by name

TRAVERSALS = [
    f"../../../../{MARKER}", f"..%2f..%2f..%2f{MARKER}", f"%2e%2e/%2e%2e/{MARKER}",
    f"..\\..\\..\\{MARKER}", f"/tmp/{MARKER}", f"a/../../../{MARKER}", f"....//....//{MARKER}",
    f"{MARKER}%00.md", f"..%252f..%252f{MARKER}", f"..%c0%af..%c0%af{MARKER}", "..", ".", "",
    f"~/{MARKER}", f"../{MARKER}.json", f"%2F{MARKER}", f"C:\\{MARKER}", f"{MARKER}\u202e.md",
]

METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "TRACE", "CONNECT", "BREW",
           "get", "G\x01T", "POST /x"]

BAD_JSON = [
    b"{", b"[1,2", b'{"a":}', b'{"a":NaN}', b"{}garbage", b'{"a":"\\ud800"}', b'"\\u0000"',
    b"\xef\xbb\xbf{}", b"null", b"[]", b"1e999999", b"-", b'{"a":1,"a":2}', b'{"key":{"$gt":""}}',
    b'{"' + b"k" * 5000 + b'":1}', b"\x00\x01\x02", b'{"a":"\xff\xfe"}', b"true",
]


def nested(depth, open_, close):
    return (open_ * depth + close * depth).encode()


def bad_utf8(rng):
    return rng.choice([b"\xff\xfe", b"\xc3\x28", b"\xed\xa0\x80", b"\xf8\x88\x80\x80\x80",
                       b"\xe2\x82", b"\xc0\xaf", b"a\x00b"])


def fill(pattern, rng, value=None):
    def seg(m):
        if value is not None:
            return value
        return rng.choice(["00700", "probe", "1", "x" * 300, "%ff", "%00", "AAPL.US"])
    return re.sub(r"\{[^}]+\}", seg, pattern)


def quote_path(text):
    """Percent-encodes what may not stand in a request line, keeps '%', '/', '.' and '\\' as
    they are (so "%2f" and "..\\" reach the server as written)."""
    out = []
    for ch in text.encode("utf-8"):
        c = chr(ch)
        if c.isalnum() or c in "-._~/%\\:@!$&'()*+,;=":
            out.append(c)
        else:
            out.append("%%%02X" % ch)
    return "".join(out)


class Case:
    def __init__(self, label, raw, body_limit_case=False):
        self.label = label
        self.raw = raw
        self.body_limit_case = body_limit_case


def make_case(rng, route, toks):
    """One random bad request for a route."""
    methods, pattern = route
    method = methods
    kind = rng.choice(["method", "json", "nested", "utf8", "header", "query", "declared", "ctype",
                       "traversal", "traversal", "traversal", "types", "token"])
    tok = rng.choice(toks)
    headers = {"Authorization": "Bearer " + tok} if tok else {}
    path = quote_path(fill(pattern, rng))
    body = json.dumps({f: rng.choice(["00700", "probe", 1, None]) for f in rng.sample(BODY_FIELDS, 3)})
    ctype = "application/json"
    if kind == "method":
        method = rng.choice(METHODS)
    elif kind == "json":
        body = rng.choice(BAD_JSON)
    elif kind == "nested":
        depth = rng.choice([600, 5000, 100000])
        body = rng.choice([nested(depth, "[", "]"), (('{"a":' * depth) + "1" + "}" * depth).encode(),
                           nested(depth, "[", "")])
    elif kind == "utf8":
        field = rng.choice(BODY_FIELDS)
        body = b'{"' + field.encode() + b'":"' + bad_utf8(rng) + b'"}'
        path = path + "?" + rng.choice(QUERY_FIELDS) + "=" + "".join("%%%02X" % b for b in bad_utf8(rng))
    elif kind == "header":
        size = rng.choice([8000, 60000, 70000, 200000])
        if rng.random() < 0.5:
            headers["X-Probe"] = "h" * size
        else:
            for i in range(size // 1000):
                headers[f"X-Probe-{i}"] = "v" * 990
    elif kind == "query":
        size = rng.choice([4000, 8100, 9000, 70000])
        path = path + "?" + rng.choice(QUERY_FIELDS) + "=" + "q" * size
    elif kind == "declared":
        # A length over the route's limit (answered 413 at once) or one that is no length; a
        # body under the limit that never comes is the slow-client probe's business.
        limit = LARGE_LIMIT if pattern.startswith(LARGE_PREFIXES) else JSON_LIMIT
        length = rng.choice([str(limit + 1).encode(), b"200000000", b"99999999999999999999", b"-1", b"1x"])
        raw = pc.request_bytes(method, path, b"", headers, ctype)
        raw = re.sub(rb"Content-Length: \d+\r\n", b"", raw)
        raw = raw[:-2] + b"Content-Length: " + length + b"\r\n\r\n"
        return Case(f"{method} {path} declared {length.decode()}", raw)
    elif kind == "ctype":
        ctype = rng.choice(["text/plain", "multipart/form-data; boundary=", "multipart/form-data",
                            "application/x-www-form-urlencoded", "application/json; charset=latin-1",
                            "image/png", ""])
        body = rng.choice([body.encode(), b"--x\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc",
                           b"a=1&b=%ff"])
    elif kind == "traversal":
        value = rng.choice(TRAVERSALS)
        if "{" in pattern:
            path = quote_path(fill(pattern, rng, value)) if "%" not in value else fill(pattern, rng, value)
        q = "&".join(f"{f}={quote_path(value) if '%' not in value else value}"
                     for f in rng.sample(QUERY_FIELDS, 4))
        path = path + "?" + q
        fields = {f: value for f in rng.sample(BODY_FIELDS, 5)}
        fields.setdefault("content", "probe")
        body = json.dumps(fields)
    elif kind == "types":
        body = json.dumps({f: rng.choice([[], {}, 1e308, -1, True, None, "x" * 100000, [None] * 50])
                           for f in rng.sample(BODY_FIELDS, 6)})
    elif kind == "token":
        headers["Authorization"] = rng.choice([
            "Bearer " + pc.token({"sub": rng.choice(["..", "../x", "a/b", "", "\u0000", "x" * 5000, 7, None]),
                                  "mode": rng.choice(["live", "sim", "../", 1])}),
            "Bearer a.b.c", "Bearer ...", "Bearer " + "A" * 20000, "Basic Zm9vOmJhcg==", "Bearer \xff"])
    if isinstance(body, str):
        body = body.encode()
    return Case(f"{kind} {method} {path[:120]}", pc.request_bytes(method, path, body, headers, ctype))


def big_body_cases(rng, toks):
    """Bodies actually sent over the limit (8 MB on the local JSON routes)."""
    out = []
    headers = {"Authorization": "Bearer " + toks[0]}
    for path in ("/api/local/projects/files/write", "/api/local/settings", "/api/local/plans/with-attach"):
        body = b'{"content":"' + b"x" * (8 * 1024 * 1024 + 10) + b'"}'
        out.append(Case(f"POST {path} 8MB+", pc.request_bytes("POST", path, body, headers), True))
    return out


def build_cases(seed, count):
    rng = random.Random(seed)
    toks = [pc.token_for("probe", "live"), pc.token_for("probe", "sim"), None]
    cases = []
    for i in range(count):
        cases.append(make_case(rng, ROUTES[i % len(ROUTES)], toks))
    cases += big_body_cases(rng, toks)
    rng.shuffle(cases)
    return cases


def expected_500(raw, res):
    target = raw.split(b" ", 2)[1].decode("latin-1") if raw.count(b" ") >= 2 else ""
    try:
        msg = res.json().get("msg", "")
    except (ValueError, AttributeError):
        return False
    return any(p.search(target) and m.search(str(msg)) for p, m in EXPECTED_500)


def run_round(server, cases, private, problems, stats):
    for case in cases:
        t0 = time.monotonic()
        try:
            res = pc.send_raw(server.port, case.raw, timeout=30)
        except pc.Broken as e:
            # The server may close a connection it will not read (a framing error, a head over
            # the limit); it must not hang or crash.
            stats["closed"] += 1
            if "timed out" in str(e):
                problems.append(f"{case.label}: no answer within 30 s")
            if not server.alive():
                problems.append(f"server died on {case.label}")
                return
            continue
        except OSError as e:
            problems.append(f"{case.label}: connection failed ({e})")
            if not server.alive():
                problems.append(f"server died on {case.label}")
                return
            continue
        stats[res.status // 100] += 1
        stats["slowest"] = max(stats["slowest"], (time.monotonic() - t0, case.label))
        text = res.text()
        if res.status == 500 and not expected_500(case.raw, res):
            problems.append(f"{case.label}: 500 {text[:200]}")
        if res.status >= 400:
            leaked = pc.leaks_in(text, private)
            if leaked:
                problems.append(f"{case.label}: {res.status} gives away {leaked}: {text[:200]}")
        if case.body_limit_case and res.status != 413:
            problems.append(f"{case.label}: answered {res.status}, not 413")
    if not server.alive():
        problems.append("server is down after the round")


def find_marker(roots, data_root):
    found = []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            if os.path.abspath(dirpath).startswith(os.path.abspath(data_root)):
                continue
            for name in dirnames + filenames:
                if MARKER in name:
                    found.append(os.path.join(dirpath, name))
    return found


def main():
    args = pc.parse_args(__doc__, lambda p: (p.add_argument("--cases", type=int, default=6000),
                                             p.add_argument("--rounds", type=int, default=2)))
    root = tempfile.mkdtemp(prefix="kovra-probe-")
    stub = server = None
    started = time.monotonic()
    try:
        stub = pc.Stub(args.stub, root)
        # A stand-in file manager: a probe that reaches "open folder" must not open a window.
        bindir = os.path.join(root, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        server = pc.Server(args.server, stub.url, root, ["--no-agent"],
                           env={"PATH": bindir + os.pathsep + os.environ.get("PATH", "")})
        server.start()
        # Warm up: every route once with a plain request, so caches and pools exist.
        tok = pc.token_for("probe", "live")
        for method, pattern in ROUTES:
            try:
                pc.call(server.port, method, fill(pattern, random.Random(0), "probe"), {}, tok)
            except pc.Broken:
                pass
        outside_before = pc.snapshot(root, skip={os.path.join("home", pc.DATA_DIR), "server.log", "stub.log"})
        outside_before.pop("server.log", None)
        outside_before.pop("stub.log", None)
        tmp_before = set(os.listdir(tempfile.gettempdir()))
        baseline = server.rss_kb()
        private = pc.private_paths(root, args.server)

        cases = build_cases(args.seed, args.cases)
        problems = []
        rss = []
        for r in range(args.rounds):
            stats = {"slowest": (0, ""), "closed": 0, 1: 0, 2: 0, 3: 0, 4: 0, 5: 0}
            t0 = time.monotonic()
            run_round(server, cases, private, problems, stats)
            if not server.alive():
                break
            rss.append(server.rss_kb())
            pc.log(f"round {r + 1}: {len(cases)} requests in {time.monotonic() - t0:.1f} s; "
                   f"2xx {stats[2]}, 3xx {stats[3]}, 4xx {stats[4]}, 5xx {stats[5]}, closed {stats['closed']}; "
                   f"resident {rss[-1] // 1024} MB (baseline {baseline // 1024} MB), threads {server.threads()}; "
                   f"slowest answer {stats['slowest'][0]:.2f} s ({stats['slowest'][1][:80]})")

        # Nothing written outside the data folder.
        outside_after = pc.snapshot(root, skip={os.path.join("home", pc.DATA_DIR)})
        outside_after.pop("server.log", None)
        outside_after.pop("stub.log", None)
        for change in pc.diff_snapshots(outside_before, outside_after):
            problems.append("written outside the data folder: " + change)
        for path in find_marker([root, os.path.dirname(os.path.abspath(args.server))], server.data_root):
            problems.append("an escaped name: " + path)
        for name in set(os.listdir(tempfile.gettempdir())) - tmp_before:
            if MARKER in name:
                problems.append("an escaped name in the temporary folder: " + name)
        bad_files, counts = pc.check_data_files(server.data_root)
        problems += bad_files
        # Memory: the same cases again must not leave the server larger than the first round did.
        if len(rss) >= 2:
            growth = rss[-1] - rss[0]
            pc.log(f"resident growth from round 1 to round {len(rss)}: {growth // 1024} MB")
            if growth > 48 * 1024:
                problems.append(f"resident memory grew {growth // 1024} MB over repeated rounds")
        if server.alive() and "terminate called" in server.output():
            problems.append("the server log shows an uncaught exception")
        pc.log(f"{counts['json']} JSON files and {counts['sqlite']} databases checked; "
               f"{time.monotonic() - started:.0f} s in all")
        pc.conclude(problems, 60)
    finally:
        if server:
            server.stop()
        if stub:
            stub.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
