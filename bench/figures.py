"""Figures a benchmark reports to bench/run: each call appends one line to the file named by
KOVRA_BENCH_FIGURES (nothing happens when a benchmark runs on its own).
Line: benchmark, figure, value, unit, target, ratio to the anchor (empty when there is none)."""
import os


def figure(name, value, unit, target="", anchor_ratio=None):
    path = os.environ.get("KOVRA_BENCH_FIGURES")
    if not path:
        return
    bench = os.environ.get("KOVRA_BENCH_NAME", "")
    ratio = "" if anchor_ratio is None else f"{anchor_ratio:.2f}"
    value = f"{value:.4g}" if isinstance(value, float) else str(value)
    with open(path, "a", encoding="utf-8") as f:
        f.write("\t".join(s.replace("\t", " ") for s in (bench, name, value, unit, target, ratio)) + "\n")
