#!/usr/bin/env python3
"""Disk errors, seen from outside: the server runs under a small file-size limit (`ulimit -f`),
and every write route is asked to write more than the limit allows. Each must answer a clear
error in the server's own words (no path of this machine), the previous content must stay
intact, and the server must stay up.

    disk_errors.py --server BIN --stub BIN
"""

import os
import resource
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_common as pc  # noqa: E402
from crash_loop import PLAN, STAGES  # noqa: E402

LIMIT = 256 * 1024  # bytes a file of the server may reach
BIG = 400 * 1024    # what each write tries to put into one file

CODE, NAME = "00700.HK", "腾讯控股"


def limited():
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


def plan(marker, padding=0):
    return PLAN.format(name=NAME, code=CODE, marker=marker) + ("\n" + "备注" * padding if padding else "")


# (name, method, path, body for the previous content, body too big to write, how to read it back)
def cases(tok):
    small, big = "previous content", "大" * (BIG // 3)
    return [
        ("stock file write", "POST", "/api/local/stock-files/write",
         {"stock_code": CODE, "stock_name": NAME, "name": "research/note.md", "content": small},
         {"stock_code": CODE, "stock_name": NAME, "name": "research/note.md", "content": big},
         ("GET", f"/api/local/stock-files/read?stock_code={CODE}&name=research/note.md", "content")),
        ("project file write", "POST", "/api/local/projects/files/write",
         {"key": "themes/磁盘", "name": "note.md", "content": small},
         {"key": "themes/磁盘", "name": "note.md", "content": big},
         ("GET", "/api/local/projects/files/read?key=themes/磁盘&name=note.md", "content")),
        ("plan with its route", "POST", "/api/local/plans/with-attach",
         {"stock_code": CODE, "stock_name": NAME, "plan_md": plan("previous"), "strategy_key": "PriceTarget",
          "custom_params": STAGES, "max_position_pct": 0.15, "stop_loss_pct": 0.08},
         {"stock_code": CODE, "stock_name": NAME, "plan_md": plan("big", BIG // 6), "strategy_key": "PriceTarget",
          "custom_params": STAGES, "max_position_pct": 0.15, "stop_loss_pct": 0.08},
         ("GET", f"/api/local/plans/raw?stock_code={CODE}", "text")),
        ("settings", "POST", "/api/local/settings",
         {"trade": {"diskProbe": small}}, {"trade": {"diskProbe": big}},
         ("GET", "/api/local/settings", "trade")),
        ("preferences", "POST", "/api/local/preferences/save",
         {"content": small}, {"content": "偏" * 5000},
         ("GET", "/api/local/preferences/get", "content")),
        ("session title", "PUT", "/api/agent/sessions/web:disk/title",
         {"title": small}, {"title": big},
         ("GET", "/api/agent/sessions/web:disk", "title")),
    ]


def read_back(port, tok, how):
    method, path, field = how
    res = pc.call(port, method, path, None, tok)
    if res.status != 200:
        return f"<{res.status}>"
    data = res.json().get("data")
    return data.get(field) if isinstance(data, dict) else data


def main():
    args = pc.parse_args(__doc__)
    root = tempfile.mkdtemp(prefix="kovra-probe-")
    stub = server = None
    problems = []
    try:
        stub = pc.Stub(args.stub, root)
        tok = pc.token_for("disk", "live")
        # The previous content, written without a limit.
        server = pc.Server(args.server, stub.url, root, ["--no-agent"])
        server.start()
        pc.call(server.port, "POST", "/api/local/projects/ensure", {"type": "theme", "name": "磁盘"}, tok)
        before = {}
        for name, method, path, small, _, how in cases(tok):
            res = pc.call(server.port, method, path, small, tok)
            if res.status != 200:
                problems.append(f"{name}: the first write failed: {res.status} {res.text()[:200]}")
            before[name] = read_back(server.port, tok, how)
        server.stop()

        # The same server again under the limit.
        server = pc.Server(args.server, stub.url, root, ["--no-agent"], preexec=limited)
        server.start()
        private = pc.private_paths(root, args.server)
        for name, method, path, _, big, how in cases(tok):
            try:
                res = pc.call(server.port, method, path, big, tok)
            except (pc.Broken, OSError) as e:
                problems.append(f"{name}: no answer ({e}); the server is {'up' if server.alive() else 'down'}")
                if not server.alive():
                    break
                continue
            text = res.text()
            if res.status == 200:
                problems.append(f"{name}: a write over the file-size limit answered 200")
            elif res.status < 400:
                problems.append(f"{name}: answered {res.status}")
            leaked = pc.leaks_in(text, private)
            if leaked:
                problems.append(f"{name}: the error gives away {leaked}: {text[:200]}")
            try:
                msg = res.json().get("msg") or res.json().get("detail")
            except ValueError:
                msg = None
            if not msg:
                problems.append(f"{name}: the error says nothing: {text[:200]}")
            pc.log(f"{name}: {res.status} {msg!r}"[:220])
            now = read_back(server.port, tok, how)
            if now != before[name]:
                problems.append(f"{name}: the previous content changed: {str(now)[:80]!r}")
        if server.alive():
            bad, _ = pc.check_data_files(server.data_root)
            problems += bad
            server.stop()
        else:
            problems.append("the server died under the file-size limit:\n" + server.output()[-800:])
        pc.conclude(problems, len(problems))
    finally:
        if server:
            server.kill()
        if stub:
            stub.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
