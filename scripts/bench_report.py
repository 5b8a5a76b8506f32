#!/usr/bin/env python3
"""Runs every *_bench executable with JSON output and prints one table.

Targets live in bench/targets.json: for each measurement the benchmark that
makes it, the counters holding our figure, the peer's figure and the ratio,
and the target the ratio must meet.  Results are kept as JSON for plotting.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(binary, out_dir, quick):
    name = os.path.basename(binary)
    out = os.path.join(out_dir, name + ".json")
    cmd = [binary, "--benchmark_format=console", "--benchmark_out_format=json",
           "--benchmark_out=" + out]
    if quick:
        cmd.append("--benchmark_min_time=0.05")
    print("running", name, file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)


def met(ratio, target):
    if target is None:
        return None
    op, value = target["op"], target["value"]
    return {"<=": ratio <= value, ">=": ratio >= value, "<": ratio < value, ">": ratio > value}[op]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(ROOT, "bench", "targets.json")) as f:
        targets = json.load(f)

    results = {}
    for binary in sorted(glob.glob(os.path.join(args.bin, "*_bench"))):
        data = run(binary, args.out, args.quick)
        for b in data.get("benchmarks", []):
            results[(os.path.basename(binary), b["name"])] = b

    rows = []
    for t in targets:
        b = results.get((t["bench"], t["name"]))
        if b is None:
            rows.append((t["what"], t["peer"], "-", "-", "-", fmt_target(t), "not run"))
            continue
        ours, theirs, ratio = b.get(t["ours"]), b.get(t["theirs"]), b.get(t["ratio"])
        ok = met(ratio, t.get("target")) if ratio is not None else False
        verdict = "reported" if ok is None else ("met" if ok else "NOT met")
        rows.append((t["what"], t["peer"], num(ours, t), num(theirs, t), "%.2f" % ratio if ratio is not None else "-",
                     fmt_target(t), verdict))
    header = ("measurement", "peer", "qor", "peer figure", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(line(header) + "\n" + "|" + "|".join("-" * (w + 2) for w in widths) + "|\n")
        f.writelines(line(r) + "\n" for r in rows)


def num(v, t):
    if v is None:
        return "-"
    return ("%.3g" % v) + " " + t.get("unit", "")


def fmt_target(t):
    if t.get("target") is None:
        return "none set"
    return "ratio %s %g" % (t["target"]["op"], t["target"]["value"])


if __name__ == "__main__":
    main()
