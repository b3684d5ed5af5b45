#!/usr/bin/env python3
"""Crash loop: concurrent clients write through the real routes (project file writes and their
undo, settings, simulated route attach and detach, plans with their route, session titles, and
the archivist's filing after a chat turn and its undo) while
the server is killed with SIGKILL at random moments and started again on the same data. After
every restart each acknowledged write is there in full (or the one write that was in flight on
the same item when the kill came), every JSON file parses, every SQLite database passes its
integrity check, and no temporary file is listed as data.

    crash_loop.py --server BIN --stub BIN [--seed N] [--kills N] [--writers N]
"""

import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_common as pc  # noqa: E402

ABSENT = object()  # the item does not exist

STOCKS = [("00700.HK", "腾讯控股"), ("00005.HK", "汇丰控股"), ("09988.HK", "阿里巴巴"), ("AAPL.US", "苹果"),
          ("MSFT.US", "微软"), ("00941.HK", "中国移动"), ("NVDA.US", "英伟达"), ("00388.HK", "香港交易所")]

PLAN = """# {name} ({code}) · 交易计划
> 状态: 进行中 · 意图: 持有 · 周期: 波段
<!-- meta: status=active intent=hold time_horizon=swing -->

## 当前操作建议
**继续持有** — 回踩 MA20 企稳前不加仓
理由: {marker}

## 仓位计划
- 目标区间: 10% ~ 15%
- 来源: AI 建议

## 出场计划
### 止损
#### 跌破 360 全清
- 触发: 价格 <= 360 元
- 动作: 市价卖出 100%
- 说明: 硬止损

## 加仓计划
暂不加仓

## 判断逻辑
回购与版号恢复支撑中期盈利修复。
<!-- plan_footer -->
"""
STAGES = {"stages": [{"id": "sl_abs", "trigger": "price_below", "value": 360, "action": "sell_pct",
                      "qty_pct": 1.0}]}


class Ledger:
    """What the server acknowledged, item by item, and the one write per item that was sent and
    not answered (each item belongs to one writer, so there is at most one)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.acked = {}      # item -> value (ABSENT for deleted)
        self.in_flight = {}  # item -> value

    def sending(self, item, value):
        with self.lock:
            self.in_flight[item] = value

    def acknowledged(self, item, value):
        with self.lock:
            self.acked[item] = value
            self.in_flight.pop(item, None)

    def refused(self, item):
        with self.lock:
            self.in_flight.pop(item, None)

    def allowed(self, item):
        with self.lock:
            out = [self.acked.get(item, ABSENT)]
            if item in self.in_flight:
                out.append(self.in_flight[item])
            return out

    def settle(self, item, value):
        """After the check: what is on disk now is what the next round builds on."""
        with self.lock:
            self.acked[item] = value
            self.in_flight.pop(item, None)


class Writer(threading.Thread):
    """One client: owns a stock, a settings key and a session, and writes to them in a loop."""

    def __init__(self, index, port, ledger, rng, stop, stub_port):
        super().__init__(daemon=True)
        self.stub_port = stub_port
        self.index = index
        self.port = port
        self.ledger = ledger
        self.rng = rng
        self.stop = stop
        self.code, self.name = STOCKS[index % len(STOCKS)]
        self.live = pc.token_for("crash", "live")
        self.sim = pc.token_for("crash", "sim")
        self.seq = 0
        self.undo = {}  # file item -> (backup id, value before the write) of the last acked write
        self.filed = {}  # archivist item -> (action id, value before) of the last listed filing
        self.filings = 0  # archivist filings listed
        self.acked = 0
        self.errors = []

    def marker(self):
        self.seq += 1
        return f"w{self.index}-{self.seq}-{self.rng.getrandbits(32):08x}"

    def post(self, path, body, tok, method="POST"):
        return pc.call(self.port, method, path, body, tok, timeout=20)

    def run(self):
        ops = [self.file_write, self.file_write, self.file_undo, self.settings, self.attach,
               self.detach, self.plan, self.session_title]
        if self.index == 0:  # the stand-in's script is one queue: one writer drives the archivist
            ops += [self.archivist_filing, self.archivist_filing, self.archivist_undo]
        while not self.stop.is_set():
            op = self.rng.choice(ops)
            try:
                op()
            except (pc.Broken, OSError):
                return  # the server is gone: stop here, in-flight writes stay in the ledger

    def _send(self, item, value, path, body, tok, method="POST", ok_value=None):
        self.ledger.sending(item, value)
        res = self.post(path, body, tok, method)
        if res.status == 200:
            self.ledger.acknowledged(item, value if ok_value is None else ok_value)
            self.acked += 1
        else:
            self.ledger.refused(item)
            if res.status != 200 and not self.stop.is_set():
                self.errors.append(f"{method} {path}: {res.status} {res.text()[:160]}")
        return res

    def file_item(self, n):
        return ("file", self.code, f"research/crash-{n}.md")

    def file_write(self):
        n = self.rng.randrange(3)
        item = self.file_item(n)
        before = self.ledger.allowed(item)[0]
        content = self.marker() + "\n" + "记录" * self.rng.choice([10, 2000, 60000])
        res = self._send(item, content, "/api/local/stock-files/write",
                         {"stock_code": self.code, "stock_name": self.name, "name": item[2],
                          "content": content}, self.live)
        if res.status == 200:
            self.undo[item] = (res.json()["data"]["backup_id"], before)

    def file_undo(self):
        if not self.undo:
            return
        item = self.rng.choice(list(self.undo))
        backup, before = self.undo.pop(item)
        self._send(item, before, "/api/local/stock-files/undo-write",
                   {"stock_code": self.code, "name": item[2], "backup_id": backup}, self.live)

    def settings(self):
        value = self.marker()
        self._send(("setting", self.index), value, "/api/local/settings",
                   {"trade": {f"crashProbe{self.index}": value}}, self.live)

    def attach(self):
        value = self.rng.choice(["Grid", "PriceTarget"])
        self._send(("sim-route", self.code), value, "/api/local/sim/attach",
                   {"stock_code": self.code, "stock_name": self.name, "strategy_key": value,
                    "custom_params": STAGES if value == "PriceTarget" else {}}, self.sim)

    def detach(self):
        item = ("sim-route", self.code)
        self.ledger.sending(item, ABSENT)
        res = self.post(f"/api/local/sim/detach?stock_code={self.code}", None, self.sim, "DELETE")
        if res.status in (200, 404):  # 404: it was not attached, which is what was asked
            self.ledger.acknowledged(item, ABSENT)
        else:
            self.ledger.refused(item)
            self.errors.append(f"detach: {res.status} {res.text()[:160]}")

    def plan(self):
        marker = self.marker()
        self._send(("plan", self.code), marker, "/api/local/plans/with-attach",
                   {"stock_code": self.code, "stock_name": self.name,
                    "plan_md": PLAN.format(name=self.name, code=self.code, marker=marker),
                    "strategy_key": "PriceTarget", "custom_params": STAGES, "max_position_pct": 0.15,
                    "stop_loss_pct": 0.08}, self.live)

    def archivist_filing(self):
        """A chat turn whose archivist files a note; acknowledged once the filing is listed."""
        n = self.rng.randrange(2)
        item = ("archivist", f"filed-{n}.md")
        before = self.ledger.allowed(item)[0]
        content = self.marker() + "\n" + "要点" * self.rng.choice([10, 3000])
        action = {"action": "create", "type": "sector", "key": "sectors/crash-probe", "file": item[1],
                  "content": content, "reason": "probe", "confidence": 90}
        # "replace": answers a killed turn left unused must not serve this one
        pc.call(self.stub_port, "POST", "/__stub/llm/script",
                {"task": "", "replace": True, "answers": [{"text": "好的"}]})
        pc.call(self.stub_port, "POST", "/__stub/llm/script",
                {"task": "archivist_judge", "replace": True, "answers": [{"text": json.dumps({"actions": [action]})}]})
        self.ledger.sending(item, content)
        # a session of its own (the archivist files a turn of a session once) with a fixed title,
        # so the stream ends at the end marker instead of waiting for a generated title
        res = self.post("/api/agent/chat-stream", {"message": "记一下", "session_id": f"web:{self.marker()}",
                                                   "session_title": "probe"}, self.live)
        if res.status != 200:
            self.ledger.refused(item)
            self.errors.append(f"chat turn: {res.status} {res.text()[:160]}")
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.stop.is_set():
            listed = self.post("/api/local/archivist/recent?limit=5", None, self.live, "GET")
            for entry in listed.json()["data"]["items"] if listed.status == 200 else []:
                if entry["file_name"] == item[1] and entry["after_preview"].startswith(content[:40]):
                    self.ledger.acknowledged(item, content)
                    self.filed[item] = (entry["id"], before)
                    self.acked += 1
                    self.filings += 1
                    return
            time.sleep(0.05)
        if not self.stop.is_set():
            self.ledger.refused(item)
            self.errors.append(f"the archivist never listed {item[1]}")

    def archivist_undo(self):
        if not self.filed:
            return
        item = self.rng.choice(list(self.filed))
        action_id, before = self.filed.pop(item)
        self._send(item, before, f"/api/local/archivist/{action_id}/revert", {}, self.live)

    def session_title(self):
        title = self.marker()
        self._send(("session", self.index), title, f"/api/agent/sessions/web:crash{self.index}/title",
                   {"title": title}, self.sim, "PUT")


# ------------------------------------------------------------------------------------- checking

def read_state(port, item):
    """The item as the server reports it now (ABSENT when it does not exist)."""
    live, sim = pc.token_for("crash", "live"), pc.token_for("crash", "sim")
    kind = item[0]
    if kind == "file":
        res = pc.call(port, "GET", f"/api/local/stock-files/read?stock_code={item[1]}&name={item[2]}", None, live)
        if res.status == 404:
            return ABSENT
        return res.json()["data"]["content"] if res.status == 200 else f"<{res.status} {res.text()[:100]}>"
    if kind == "setting":
        trade = pc.call(port, "GET", "/api/local/settings", None, live).json()["data"].get("trade", {})
        return trade.get(f"crashProbe{item[1]}", ABSENT)
    if kind == "sim-route":
        res = pc.call(port, "GET", f"/api/local/sim/routes/by-stock?code={item[1]}", None, sim)
        if res.status == 404:
            return ABSENT
        data = res.json().get("data")
        return data.get("strategy_key", ABSENT) if isinstance(data, dict) else ABSENT
    if kind == "plan":
        res = pc.call(port, "GET", f"/api/local/plans/raw?stock_code={item[1]}", None, live)
        if res.status == 404:
            return ABSENT
        text = res.json()["data"]["text"]
        line = next((l for l in text.splitlines() if l.startswith("理由: ")), "")
        return line[len("理由: "):] or f"<plan without its marker: {text[:80]!r}>"
    if kind == "archivist":
        res = pc.call(port, "GET", f"/api/local/projects/files/read?key=sectors/crash-probe&name={item[1]}", None, live)
        if res.status == 404:
            return ABSENT
        return res.json()["data"]["content"] if res.status == 200 else f"<{res.status} {res.text()[:100]}>"
    if kind == "session":
        res = pc.call(port, "GET", f"/api/agent/sessions/web:crash{item[1]}", None, sim)
        if res.status == 404:
            return ABSENT
        data = res.json()["data"]
        return data.get("title", ABSENT) if isinstance(data, dict) else ABSENT
    raise ValueError(item)


def show(value):
    return "absent" if value is ABSENT else repr(value[:60] if isinstance(value, str) else value)


def check_round(server, ledger, writers, problems, round_no):
    with ledger.lock:
        items = set(ledger.acked) | set(ledger.in_flight)
    for item in sorted(items, key=repr):
        allowed = ledger.allowed(item)
        now = read_state(server.port, item)
        if not any(now is a or now == a for a in allowed):
            problems.append(f"after kill {round_no}: {item} is {show(now)}, "
                            f"acknowledged {show(allowed[0])}"
                            + (f" (in flight {show(allowed[1])})" if len(allowed) > 1 else ""))
        ledger.settle(item, now)
    # Temporaries are never listed as files.
    live = pc.token_for("crash", "live")
    for code, _ in STOCKS[:len(writers)]:
        res = pc.call(server.port, "GET", f"/api/local/stock-files/list?stock_code={code}", None, live)
        if res.status == 200:
            for f in res.json()["data"]["files"]:
                if pc.is_temporary_name(os.path.basename(f["name"])):
                    problems.append(f"after kill {round_no}: a temporary is listed as a file: {f['name']}")
    bad, counts = pc.check_data_files(server.data_root)
    problems += [f"after kill {round_no}: {b}" for b in bad]
    return counts


def leftover_temporaries(root):
    found = []
    for dirpath, _, filenames in os.walk(root):
        found += [os.path.relpath(os.path.join(dirpath, n), root) for n in filenames if pc.is_temporary_name(n)]
    return found


def main():
    args = pc.parse_args(__doc__, lambda p: (p.add_argument("--kills", type=int, default=100),
                                             p.add_argument("--writers", type=int, default=4)))
    rng = random.Random(args.seed)
    root = tempfile.mkdtemp(prefix="kovra-probe-")
    stub = server = None
    problems, writer_errors = [], []
    ledger = Ledger()
    started = time.monotonic()
    acked = filings = 0
    try:
        stub = pc.Stub(args.stub, root)
        server = pc.Server(args.server, stub.url, root)
        for round_no in range(1, args.kills + 1):
            server.start()
            stop = threading.Event()
            writers = [Writer(i, server.port, ledger, random.Random(rng.getrandbits(64)), stop, stub.port)
                       for i in range(args.writers)]
            for w in writers:
                w.start()
            time.sleep(rng.uniform(0.05, 1.2))
            server.kill()
            stop.set()
            for w in writers:
                w.join(30)
                acked += w.acked
                filings += w.filings
                writer_errors += w.errors
            server.start()
            counts = check_round(server, ledger, writers, problems, round_no)
            server.kill()
            if problems:
                break
        temporaries = leftover_temporaries(server.data_root)
        pc.log(f"{args.kills} kills, {acked} acknowledged writes ({filings} archivist filings), "
               f"{counts['json']} JSON files and "
               f"{counts['sqlite']} databases checked after each; {len(temporaries)} temporaries of "
               f"killed writes on disk; {time.monotonic() - started:.0f} s")
        if writer_errors:
            pc.log(f"{len(writer_errors)} writes refused, for example:")
            for e in sorted(set(writer_errors))[:8]:
                print("   ", e)
        pc.conclude(problems, 40)
    finally:
        if server:
            server.kill()
        if stub:
            stub.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
