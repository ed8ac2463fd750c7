#!/usr/bin/env python3
"""Runs the filter kernel benchmarks and sets each hook beside the in-place
int16 add of the same run, in samples per second, against the goals:
amplifier s16 >= 0.5x the add and within 10% between 0% and 50% clipping,
ZOffset automatic >= 0.35x.

usage: compare.py [BENCH_BINARY] [extra benchmark flags...]
"""
import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../build/bin/bench_filter_kernels")
flags = sys.argv[2:] or ["--benchmark_min_time=0.5", "--benchmark_repetitions=3",
                         "--benchmark_report_aggregates_only=true"]
run = subprocess.run([binary, "--benchmark_format=json"] + flags, check=True, capture_output=True, text=True)
results = json.loads(run.stdout)["benchmarks"]

rate = {}
for r in results:
    if r.get("run_type") == "aggregate" and r.get("aggregate_name") != "median":
        continue
    name, size = r["run_name"].rsplit("/", 1)
    rate[(name.replace("BM_", ""), int(size))] = r["items_per_second"]

hooks = ["AmplifierShortNoClipping", "AmplifierShortHalfClipped", "AmplifierShortPortable", "AmplifierFloat",
         "OffsetManualShortStereo", "OffsetAutomaticShortStereo", "OffsetFloatStereo"]
sizes = sorted({size for (_, size) in rate})
print("%-28s" % "samples/s (x add)" + "".join("%22s" % ("%d KiB" % (s // 1024)) for s in sizes))
print("%-28s" % "InPlaceAddInt16" + "".join("%22s" % ("%.2fG" % (rate[("InPlaceAddInt16", s)] / 1e9)) for s in sizes))
for hook in hooks:
    cells = []
    for s in sizes:
        value = rate[(hook, s)]
        cells.append("%22s" % ("%.2fG (%.2fx)" % (value / 1e9, value / rate[("InPlaceAddInt16", s)])))
    print("%-28s" % hook + "".join(cells))

print()
for s in sizes:
    add = rate[("InPlaceAddInt16", s)]
    clean = rate[("AmplifierShortNoClipping", s)]
    clipped = rate[("AmplifierShortHalfClipped", s)]
    automatic = rate[("OffsetAutomaticShortStereo", s)]
    checks = [
        ("amplifier s16 >= 0.5x add", min(clean, clipped) / add >= 0.5, "%.2fx" % (min(clean, clipped) / add)),
        ("0% vs 50% clipping within 10%", abs(clean - clipped) / max(clean, clipped) <= 0.10,
         "%.1f%%" % (100 * abs(clean - clipped) / max(clean, clipped))),
        ("ZOffset automatic >= 0.35x add", automatic / add >= 0.35, "%.2fx" % (automatic / add)),
    ]
    for label, passed, figure in checks:
        print("%6d KiB  %-34s %-8s %s" % (s // 1024, label, figure, "met" if passed else "MISSED"))
# The goals are reported, not enforced: a benchmark run is no test.
sys.exit(0)
