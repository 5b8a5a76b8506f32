#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every *_bench executable and prints one table against bench/targets.json.

Each executable runs --repeat times (3 by default, 1 with --quick); every
figure in the table is the median over those runs, and the ratio column is
the median of the per-run ratios (each run times us and the peer side by
side, so a ratio is only ever formed within one run), with the lowest and
highest run in brackets.

Written to --out:
  raw/<bench>.<run>.json   each run's Google Benchmark JSON output;
  <bench>.json             the same layout with every counter replaced by its
                           median over the runs (scripts/plot_growth.py reads
                           growth_bench.json);
  table.md                 the table, as printed.
A footprint.json beside them (scripts/footprint.sh) adds its rows.

With --quick the executables get QOR_BENCH_QUICK=1 (fewer iterations or
smaller sizes where a benchmark supports it) and a short minimum time.
"""
import argparse
import datetime
import glob
import json
import os
import platform
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# "/iterations:N" is left out of names: quick runs may use fewer.
ITERATIONS = re.compile(r"/iterations:\d+")
OPS = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}


def run_once(binary, path, quick, bench_filter):
    cmd = [binary, "--benchmark_out_format=json", "--benchmark_out=" + path]
    env = dict(os.environ)
    if quick:
        cmd.append("--benchmark_min_time=0.05")
        env["QOR_BENCH_QUICK"] = "1"
    if bench_filter:
        cmd.append("--benchmark_filter=" + bench_filter)
    # Benchmarks print the library's diagnostic lines; only the JSON counts.
    r = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr[-2000:])
        return None
    with open(path) as f:
        return json.load(f)


def merge_runs(runs):
    """One JSON document whose counters are medians over the runs."""
    merged = json.loads(json.dumps(runs[0]))
    by_name = {}
    for data in runs:
        for b in data.get("benchmarks", []):
            by_name.setdefault(b["name"], []).append(b)
    for b in merged.get("benchmarks", []):
        samples = by_name.get(b["name"], [])
        for key, value in list(b.items()):
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                values = [s[key] for s in samples if isinstance(s.get(key), (int, float))]
                if values:
                    b[key] = statistics.median(values)
        b["runs"] = len(samples)
    return merged, by_name


def ratio_of(kind, ours, theirs):
    if kind is None or ours is None or theirs is None:
        return None
    if kind == "ours/peer":
        return ours / theirs if theirs else None
    if kind == "peer/ours":
        return theirs / ours if ours else None
    raise ValueError("unknown ratio kind " + kind)


def fmt_num(v, unit):
    if v is None:
        return "-"
    if abs(v) >= 100000:
        text = "{:,.0f}".format(v)
    elif abs(v) >= 100:
        text = "%.0f" % v
    else:
        text = "%.3g" % v
    return text + " " + unit if unit else text


def fmt_target(t):
    tgt = t.get("target")
    if tgt is None:
        return "-"
    if tgt["on"] == "ours":
        return "qor %s %s" % (tgt["op"], fmt_num(tgt["value"], t.get("unit", "")))
    return "%s %s %g" % (t["ratio"], tgt["op"], tgt["value"])


def row_for(t, samples):
    """(our figure, peer figure, ratio text, verdict) from the runs of one benchmark."""
    if not samples:
        return "-", "-", "-", "not run"
    if any(s.get("error_occurred") for s in samples):
        return "-", "-", "-", "error: " + samples[0].get("error_message", "?")
    ours_v = [s.get(t["ours"]) for s in samples if s.get(t["ours"]) is not None]
    theirs_v = [s.get(t["theirs"]) for s in samples if t.get("theirs") and s.get(t["theirs"]) is not None]
    ours = statistics.median(ours_v) if ours_v else None
    theirs = statistics.median(theirs_v) if theirs_v else None
    ratios = [r for r in (ratio_of(t.get("ratio"), s.get(t["ours"]), s.get(t.get("theirs") or "")) for s in samples)
              if r is not None]
    ratio = statistics.median(ratios) if ratios else None
    if ratio is None:
        ratio_text = "-"
    elif len(ratios) > 1:
        ratio_text = "%.2f (%.2f-%.2f)" % (ratio, min(ratios), max(ratios))
    else:
        ratio_text = "%.2f" % ratio
    unit = t.get("unit", "")
    tgt = t.get("target")
    if t.get("verified"):
        ran = [s.get(t["verified"]) for s in samples]
        if any(r is None for r in ran):
            return fmt_num(ours, unit), fmt_num(theirs, unit), ratio_text, "NOT verified"
        verdict_note = "ran on %g KiB" % (max(ran) / 1024.0)
    else:
        verdict_note = None
    if tgt is None:
        verdict = verdict_note or "reported"
    else:
        value = ratio if tgt["on"] == "ratio" else ours
        verdict = "-" if value is None else ("met" if OPS[tgt["op"]](value, tgt["value"]) else "NOT met")
    return fmt_num(ours, unit), fmt_num(theirs, unit), ratio_text, verdict


def table(rows):
    header = ("measurement", "peer", "qor", "peer figure", "ratio (runs)", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]

    def line(r):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"

    out = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in rows]
    return "\n".join(out) + "\n"


def machine_line(repeat, quick):
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        commit = "?"
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for ln in f:
                if ln.startswith("model name"):
                    model = ln.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = " ".join("%.1f" % x for x in os.getloadavg())
    return "%s, commit %s, %s, %d CPUs, load %s, %d run(s) each%s" % (
        datetime.date.today().isoformat(), commit, model, os.cpu_count() or 0, load, repeat,
        ", quick" if quick else "")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="folder holding the *_bench executables")
    ap.add_argument("--out", required=True, help="folder for the JSON results and table.md")
    ap.add_argument("--quick", action="store_true", help="short smoke run")
    ap.add_argument("--repeat", type=int, default=None, help="runs of each executable (3; 1 with --quick)")
    ap.add_argument("--only", default=None, help="regular expression on executable names")
    ap.add_argument("--filter", default=None, help="passed on as --benchmark_filter")
    args = ap.parse_args()
    repeat = args.repeat if args.repeat is not None else (1 if args.quick else 3)
    os.makedirs(os.path.join(args.out, "raw"), exist_ok=True)
    with open(os.path.join(ROOT, "bench", "targets.json")) as f:
        config = json.load(f)
    targets, plotted = config["targets"], set(config.get("plotted", []))

    samples = {}  # (bench, name) -> one benchmark entry per run
    failed = []
    binaries = sorted(b for b in glob.glob(os.path.join(args.bin, "*_bench")) if os.access(b, os.X_OK))
    if args.only:
        binaries = [b for b in binaries if re.search(args.only, os.path.basename(b))]
    for binary in binaries:
        name = os.path.basename(binary)
        runs = []
        for i in range(repeat):
            print("running %s (%d/%d)" % (name, i + 1, repeat), file=sys.stderr, flush=True)
            data = run_once(binary, os.path.join(args.out, "raw", "%s.%d.json" % (name, i)), args.quick, args.filter)
            if data is None:
                failed.append(name)
                break
            runs.append(data)
        if not runs:
            continue
        merged, by_name = merge_runs(runs)
        with open(os.path.join(args.out, name + ".json"), "w") as f:
            json.dump(merged, f, indent=1)
        for bname, entries in by_name.items():
            samples[(name, ITERATIONS.sub("", bname))] = entries

    # Without the footprint step (--no-footprint) its rows are left out.
    footprint = os.path.join(args.out, "footprint.json")
    have_footprint = os.path.exists(footprint)
    if have_footprint:
        with open(footprint) as f:
            for b in json.load(f).get("benchmarks", []):
                samples[("footprint", b["name"])] = [b]

    rows = []
    for t in targets:
        if t["bench"] == "footprint":
            if not have_footprint:
                continue
        elif args.only and not re.search(args.only, t["bench"]):
            continue
        ours, theirs, ratio, verdict = row_for(t, samples.get((t["bench"], t["name"])))
        rows.append((t["what"], t["peer"], ours, theirs, ratio, fmt_target(t), verdict))

    listed = {(t["bench"], t["name"]) for t in targets}
    unlisted = sorted("%s %s" % k for k in samples
                      if k not in listed and k[0] not in plotted and k[0] != "footprint"
                      and not re.search(r"_(mean|stddev|cv)$", k[1]))

    text = "Run: %s\n\n" % machine_line(repeat, args.quick) + table(rows)
    if unlisted:
        text += "\nNot in bench/targets.json: " + ", ".join(unlisted) + "\n"
    if failed:
        text += "\nFailed: " + ", ".join(failed) + "\n"
    print(text, end="")
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
