#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the growth curves of bench/growth_bench.cpp with gnuplot.

  scripts/plot_growth.py RESULTS.json [OUTDIR]

RESULTS.json is growth_bench's JSON output (scripts/bench.sh writes the
medians over its runs to build/bench/results/growth_bench.json); OUTDIR
(default docs) receives growth_registry.png, growth_queue.png,
growth_hashmap.png and growth_config.png, and the data files gnuplot read
(growth_*.dat, removed unless --keep-data).  Needs gnuplot (scripts/setup.sh
installs gnuplot-nox).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile


def series(data, prefix):
    """[(n, benchmark)] for BM_<prefix>/<n>..., sorted by n."""
    rows = []
    for b in data.get("benchmarks", []):
        name = b["name"]
        if not name.startswith(prefix + "/") or b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        rows.append((float(b.get("n", name.split("/")[1])), b))
    return sorted(rows, key=lambda r: r[0])


def write_dat(path, rows, columns):
    with open(path, "w") as f:
        f.write("# n " + " ".join(columns) + "\n")
        for n, b in rows:
            f.write("%g %s\n" % (n, " ".join("%g" % b.get(c, float("nan")) for c in columns)))


COMMON = """
set terminal pngcairo size 900,560 enhanced font "DejaVu Sans,11"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key top left box opaque Left reverse samplen 3 spacing 1.2
set border lw 1.2
set style line 1 lc rgb "#c0392b" lw 2.2 pt 7 ps 1.1
set style line 2 lc rgb "#2c3e50" lw 2.2 pt 5 ps 1.1 dt 2
set style line 3 lc rgb "#27ae60" lw 2.2 pt 9 ps 1.2
set style line 4 lc rgb "#8e44ad" lw 2.2 pt 11 ps 1.2 dt 2
"""

PLOTS = {
    "registry": {
        "prefix": "BM_RegistryGrowth", "columns": ["qor_ns", "peer_ns"],
        "script": """
set output "{png}"
set title "Registry: QorObjectGet + QorObjectPut as the set grows"
set xlabel "handles in the set"
set ylabel "ns per get+put (log scale)"
set logscale xy
set format x "10^{{%L}}"
set xrange [5:200000]
plot "{dat}" using 1:2 with linespoints ls 1 title "qor get+put (one table, grows with its entries)", \\
     "{dat}" using 1:3 with linespoints ls 2 title "peer: two uncontended mutex lock/unlock pairs"
""",
    },
    "queue": {
        "prefix": "BM_QueueProducers", "columns": ["qor_mps", "peer_mps"],
        "script": """
set output "{png}"
set title "Message queue: throughput with 1 consumer and P producers"
set xlabel "producer threads"
set ylabel "million messages per second"
set logscale x 2
set xtics ("1" 1, "2" 2, "4" 4, "8" 8)
set xrange [0.8:10]
set yrange [0:*]
set key top right
plot "{dat}" using 1:2 with linespoints ls 1 title "qor message queue", \\
     "{dat}" using 1:3 with linespoints ls 2 title "peer: bare mutex + condvar ring, same rules"
""",
    },
    "hashmap": {
        "prefixes": [("BM_HashmapGetGrowth", "get", ["qor_ns", "peer_ns"]),
                     ("BM_HashmapPutGrowth", "put", ["qor_ns", "peer_ns"])],
        "script": """
set output "{png}"
set title "Hash map: cost per operation as the map grows"
set xlabel "keys in the map"
set ylabel "ns per operation (log scale)"
set logscale xy
set format x "10^{{%L}}"
set xrange [500:2000000]
plot "{dat_get}" using 1:2 with linespoints ls 1 title "qor hashmap\\\\_get", \\
     "{dat_get}" using 1:3 with linespoints ls 2 title "std::unordered\\\\_map find", \\
     "{dat_put}" using 1:2 with linespoints ls 3 title "qor hashmap\\\\_put (into a new map)", \\
     "{dat_put}" using 1:3 with linespoints ls 4 title "std::unordered\\\\_map emplace"
""",
    },
    "config": {
        "prefixes": [("BM_ConfigSearchGrowth", "search", ["qor_ns"]),
                     ("BM_ConfigOpenGrowth", "open", ["qor_ns", "peer_ns"])],
        "script": """
set output "{png}"
set title "Configuration files: cost as the file grows"
set xlabel "lines in the file"
set ylabel "ns (log scale)"
set logscale xy
set format x "10^{{%L}}"
set format y "10^{{%L}}"
set xrange [50:200000]
plot "{dat_search}" using 1:2 with linespoints ls 1 title "qor\\\\_config\\\\_search\\\\_str, per search", \\
     "{dat_open}" using 1:2 with linespoints ls 3 title "qor open + iterate + close, per line", \\
     "{dat_open}" using 1:3 with linespoints ls 4 title "inih ini\\\\_parse, per line"
""",
    },
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("results")
    ap.add_argument("outdir", nargs="?", default="docs")
    ap.add_argument("--keep-data", action="store_true")
    args = ap.parse_args()
    with open(args.results) as f:
        data = json.load(f)
    os.makedirs(args.outdir, exist_ok=True)
    work = args.outdir if args.keep_data else tempfile.mkdtemp(prefix="qor-plot-")
    made = []
    for key, plot in PLOTS.items():
        png = os.path.join(args.outdir, "growth_%s.png" % key)
        fields = {"png": png}
        parts = plot.get("prefixes") or [(plot["prefix"], None, plot["columns"])]
        empty = False
        for prefix, tag, columns in parts:
            rows = series(data, prefix)
            if not rows:
                empty = True
                break
            dat = os.path.join(work, "growth_%s%s.dat" % (key, "_" + tag if tag else ""))
            write_dat(dat, rows, columns)
            fields["dat_" + tag if tag else "dat"] = dat
        if empty:
            print("plot_growth: no %s results in %s" % (key, args.results), file=sys.stderr)
            continue
        subprocess.run(["gnuplot"], input=COMMON + plot["script"].format(**fields), text=True, check=True)
        made.append(png)
    if not args.keep_data and work != args.outdir:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)
    for png in made:
        print(png)
    return 0 if made else 1


if __name__ == "__main__":
    sys.exit(main())
