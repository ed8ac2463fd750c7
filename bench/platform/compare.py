#!/usr/bin/env python3
"""Runs the runtime benchmarks beside their bare queues and prints the
medians and the ratios against the goals: a hop at most 1.5x the bare hop,
a chain at least 0.7x the bare chain's buffers per second.

usage: compare.py [path/to/bench_platform_runtime] [repetitions]
"""
import json
import statistics
import subprocess
import sys

binary = sys.argv[1] if len(sys.argv) > 1 else "build/bin/bench_platform_runtime"
repetitions = sys.argv[2] if len(sys.argv) > 2 else "10"

out = subprocess.run(
    [binary, "--benchmark_format=json", "--benchmark_min_time=0.5",
     "--benchmark_repetitions=" + repetitions, "--benchmark_enable_random_interleaving=true"],
    check=True, capture_output=True, text=True).stdout
runs = {}
for b in json.loads(out)["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/")[0]
    runs.setdefault(name, []).append(b)

def median_time(name):
    return statistics.median(b["real_time"] for b in runs[name])

def median_rate(name):
    return statistics.median(b["items_per_second"] for b in runs[name])

hop, bare_hop = median_time("BM_BufferHop"), median_time("BM_BareHop")
chain, bare_chain = median_rate("BM_ChainThroughput"), median_rate("BM_BareChainThroughput")
print(f"hop   runtime {hop / 1000:8.2f} us   bare {bare_hop / 1000:8.2f} us   "
      f"ratio {hop / bare_hop:5.2f} (goal <= 1.5)")
print(f"chain runtime {chain / 1000:8.1f} k/s  bare {bare_chain / 1000:8.1f} k/s  "
      f"ratio {chain / bare_chain:5.2f} (goal >= 0.7)")
ok = hop / bare_hop <= 1.5 and chain / bare_chain >= 0.7
print("goals met" if ok else "goals missed")
sys.exit(0 if ok else 1)
