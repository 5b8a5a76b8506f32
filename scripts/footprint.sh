#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's footprint on the target, for the benchmark table:
#  - size of the stripped libqor.so of an armhf MinSizeRel build (and of the
#    same build for x86-64, for comparison), with its largest sections;
#  - the stack each kind of thread touches, by paint and scan
#    (bench/stack_probe.cpp: armhf under qemu-arm, and natively), then a
#    second run with every thread on a stack of only that size, rounded up
#    to a page, which must complete;
#  - heap bytes per entry of the hash map beside std::unordered_map
#    (bench/hashmap_memory.cpp: armhf under qemu-arm, and natively);
#  - resident and heap bytes per served client of a serving server beside a
#    minimal epoll echo server (bench/server_memory.cpp: armhf under
#    qemu-arm, and natively).
#   scripts/footprint.sh [--out FILE]     (default build/bench/results/footprint.json)
# The JSON has the layout of a benchmark's output, for scripts/bench_report.py.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/bench/results/footprint.json
if [ "${1:-}" = "--out" ]; then out="$2"; fi
jobs="${QOR_BENCH_JOBS:-8}"
arm=build/armhf-release
x86=build/x86_64-minsize
sysroot=/usr/arm-linux-gnueabihf
common=(-DCMAKE_BUILD_TYPE=MinSizeRel -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_EXAMPLES=OFF)

echo "footprint: armhf and x86-64 MinSizeRel builds" >&2
# The toolchain file is only taken by a first configure.
toolchain=()
[ -f "$arm/CMakeCache.txt" ] || toolchain=(--toolchain cmake/armhf-toolchain.cmake)
cmake -S . -B "$arm" -G Ninja "${toolchain[@]}" "${common[@]}" >/dev/null
cmake --build "$arm" --parallel "$jobs" >/dev/null
cmake -S . -B "$x86" -G Ninja "${common[@]}" >/dev/null
cmake --build "$x86" --parallel "$jobs" >/dev/null

arm-linux-gnueabihf-strip -o "$arm/libqor.stripped.so" "$(readlink -f "$arm/libqor.so")"
strip -o "$x86/libqor.stripped.so" "$(readlink -f "$x86/libqor.so")"

# The probe is built beside each library and finds it through its rpath.
probe_flags=(-std=c++17 -O2 -Wall -Wextra -Werror -Iinclude bench/stack_probe.cpp -ldl -pthread
             "-Wl,-rpath,\$ORIGIN")
# qor/version.h is generated into each build's include directory.
arm-linux-gnueabihf-g++ -I"$arm/include" "${probe_flags[@]}" -L"$arm" -lqor -o "$arm/stack_probe"
g++ -I"$x86/include" "${probe_flags[@]}" -L"$x86" -lqor -o "$x86/stack_probe"
memory_flags=(-std=c++17 -O2 -Wall -Wextra -Werror -Iinclude bench/hashmap_memory.cpp "-Wl,-rpath,\$ORIGIN")
arm-linux-gnueabihf-g++ -I"$arm/include" "${memory_flags[@]}" -L"$arm" -lqor -o "$arm/hashmap_memory"
g++ -I"$x86/include" "${memory_flags[@]}" -L"$x86" -lqor -o "$x86/hashmap_memory"
serve_flags=(-std=c++17 -O2 -Wall -Wextra -Werror -Iinclude -I. bench/server_memory.cpp -pthread "-Wl,-rpath,\$ORIGIN")
arm-linux-gnueabihf-g++ -I"$arm/include" "${serve_flags[@]}" -L"$arm" -lqor -o "$arm/server_memory"
g++ -I"$x86/include" "${serve_flags[@]}" -L"$x86" -lqor -o "$x86/server_memory"

echo "footprint: stack probe, armhf under qemu-arm and x86-64" >&2
run_arm() { qemu-arm -L "$sysroot" "$arm/stack_probe" "$@"; }
run_x86() { "$x86/stack_probe" "$@"; }
run_arm >"$arm/stack.jsonl"
run_x86 >"$x86/stack.jsonl"
echo "footprint: hash map memory per entry, armhf under qemu-arm and x86-64" >&2
qemu-arm -L "$sysroot" "$arm/hashmap_memory" >"$arm/hashmap_memory.jsonl"
"$x86/hashmap_memory" >"$x86/hashmap_memory.jsonl"
echo "footprint: memory per served client, armhf under qemu-arm and x86-64" >&2
qemu-arm -L "$sysroot" "$arm/server_memory" >"$arm/server_memory.jsonl"
"$x86/server_memory" >"$x86/server_memory.jsonl"

# Each role again on a stack of its measured size, rounded up to a page.
sizes() { python3 -c '
import json, sys
print(",".join("%s=%d" % (r["role"], (r["bytes"] + 4095) // 4096 * 4096)
               for r in map(json.loads, open(sys.argv[1]))))' "$1"; }
arm_verified=0
x86_verified=0
run_arm --verify "$(sizes "$arm/stack.jsonl")" >"$arm/stack.verify.jsonl" && arm_verified=1
run_x86 --verify "$(sizes "$x86/stack.jsonl")" >"$x86/stack.verify.jsonl" && x86_verified=1

mkdir -p "$(dirname "$out")"
python3 - "$out" "$arm" "$x86" "$arm_verified" "$x86_verified" <<'EOF'
import json, os, subprocess, sys

out, arm, x86, arm_ok, x86_ok = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1", sys.argv[5] == "1"


def sections(tool, path):
    """Allocated sections and their sizes, largest first."""
    text = subprocess.run([tool, "-A", path], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit() and parts[2].isdigit() and int(parts[2]):
            rows.append((parts[0], int(parts[1])))
    return sorted(rows, key=lambda r: -r[1])


def stack(path):
    return {r["role"]: r for r in map(json.loads, open(path))}


def verified(path):
    return {r["role"]: r["stack"] for r in map(json.loads, open(path))} if os.path.exists(path) else {}


arm_lib, x86_lib = os.path.join(arm, "libqor.stripped.so"), os.path.join(x86, "libqor.stripped.so")
lib = {"name": "armhf/libqor.so", "stripped_bytes": os.path.getsize(arm_lib),
       "x86_64_stripped_bytes": os.path.getsize(x86_lib),
       "unstripped_bytes": os.path.getsize(os.path.realpath(os.path.join(arm, "libqor.so"))),
       "sections": dict(sections("arm-linux-gnueabihf-size", arm_lib))}
benchmarks = [lib]
a, x = stack(os.path.join(arm, "stack.jsonl")), stack(os.path.join(x86, "stack.jsonl"))
va, vx = verified(os.path.join(arm, "stack.verify.jsonl")), verified(os.path.join(x86, "stack.verify.jsonl"))
caller = [r for r in a if r.startswith("caller/")]
for role in a:
    entry = {"name": "stack/" + role, "armhf_bytes": a[role]["bytes"], "threads": a[role]["threads"],
             "x86_64_bytes": x.get(role, {}).get("bytes"),
             "armhf_ran_on": va.get(role) if arm_ok else None, "x86_64_ran_on": vx.get(role) if x86_ok else None}
    benchmarks.append(entry)
if caller:
    deepest = max(caller, key=lambda r: a[r]["bytes"])
    benchmarks.append({"name": "stack/caller_deepest_call", "call": deepest, "armhf_bytes": a[deepest]["bytes"],
                       "x86_64_bytes": max(x[r]["bytes"] for r in caller if r in x)})
xm = {r["name"]: r for r in map(json.loads, open(os.path.join(x86, "hashmap_memory.jsonl")))}
for r in map(json.loads, open(os.path.join(arm, "hashmap_memory.jsonl"))):
    x = xm.get(r["name"], {})
    benchmarks.append({"name": r["name"], "entries": r["entries"],
                       "armhf_qor_bytes_per_entry": r["qor_bytes_per_entry"],
                       "armhf_peer_bytes_per_entry": r["peer_bytes_per_entry"],
                       "x86_64_qor_bytes_per_entry": x.get("qor_bytes_per_entry"),
                       "x86_64_peer_bytes_per_entry": x.get("peer_bytes_per_entry")})
xs = {r["name"]: r for r in map(json.loads, open(os.path.join(x86, "server_memory.jsonl")))}
for r in map(json.loads, open(os.path.join(arm, "server_memory.jsonl"))):
    x = xs.get(r["name"], {})
    benchmarks.append({"name": r["name"], "clients": r["clients"],
                       "armhf_qor_rss_bytes_per_client": r["qor_rss_bytes_per_client"],
                       "armhf_qor_heap_bytes_per_client": r["qor_heap_bytes_per_client"],
                       "armhf_peer_rss_bytes_per_client": r["peer_rss_bytes_per_client"],
                       "x86_64_qor_rss_bytes_per_client": x.get("qor_rss_bytes_per_client"),
                       "x86_64_qor_heap_bytes_per_client": x.get("qor_heap_bytes_per_client"),
                       "x86_64_peer_rss_bytes_per_client": x.get("peer_rss_bytes_per_client")})
with open(out, "w") as f:
    json.dump({"context": {"verified_armhf": arm_ok, "verified_x86_64": x86_ok}, "benchmarks": benchmarks}, f,
              indent=1)
print("footprint: libqor.so armhf stripped %d bytes; stacks %s" % (
    lib["stripped_bytes"], "verified" if arm_ok and x86_ok else "NOT verified"), file=sys.stderr)
EOF
