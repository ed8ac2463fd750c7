#!/usr/bin/env python3
"""Whole-process cost of a short run: zmedia taking a 10-second stereo 16-bit
WAV through two filters (ZAmplifier, ZOffset) into a WAV, against cp of the
same file, in paired runs.

    bench/tools/startup.py [--build DIR] [--pairs N]

Each pair runs cp and zmedia back to back, in alternating order, after the
previous outputs are removed and dirty pages written back. Reported: the
median wall time of each, the ratio of the medians and the median of the
per-pair ratios (the goal is 1.5 or less), the CPU time of each (user +
system, from the kernel's accounting of the child), and, for where the rest
goes, zmedia's fixed costs: 'zmedia help' (loading the program and its
libraries) and an empty run ('testsrc seconds=0 ! null').

Wall times on a busy machine move with the load; the CPU times move less.
Run it on a quiet machine for the figures that count.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
parser = argparse.ArgumentParser()
parser.add_argument("--build", default=os.path.join(root, "build"))
parser.add_argument("--pairs", type=int, default=41)
args = parser.parse_args()

zmedia = os.path.join(args.build, "bin", "zmedia")
if not os.access(zmedia, os.X_OK):
    sys.exit(f"startup: no {zmedia}; build first (cmake --build {args.build})")

work = tempfile.mkdtemp(prefix="zmedia-startup-")
env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"), XDG_CACHE_HOME=os.path.join(work, "cache"))
source = os.path.join(work, "ten-seconds.wav")
subprocess.run([zmedia, "run", "-q", "--no-progress",
                f"testsrc wave=noise amplitude=0.25 seconds=10 rate=44100 channels=2 format=s16 ! file location={source}"],
               check=True, env=env)

commands = {
    "cp": ["cp", source, os.path.join(work, "out-cp.wav")],
    "zmedia": [zmedia, "run", "-q", "--no-progress",
               f"file location={source} ! ZAmplifier Factor=1.5 ! ZOffset ! file location={os.path.join(work, 'out-zmedia.wav')}"],
    "zmedia help": [zmedia, "help"],
    "zmedia empty run": [zmedia, "run", "-q", "--no-progress", "testsrc seconds=0 ! null"],
}
outputs = {"cp": os.path.join(work, "out-cp.wav"), "zmedia": os.path.join(work, "out-zmedia.wav")}


def timed(name):
    output = outputs.get(name)
    if output and os.path.exists(output):
        os.remove(output)
    os.sync()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(commands[name], check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


# Warm-up: the add-on registry's cache, the page cache.
for name in commands:
    timed(name)

walls = {name: [] for name in commands}
cpus = {name: [] for name in commands}
ratios = []
for pair in range(args.pairs):
    order = ["cp", "zmedia"] if pair % 2 == 0 else ["zmedia", "cp"]
    got = {}
    for name in order:
        got[name] = timed(name)
        walls[name].append(got[name][0])
        cpus[name].append(got[name][1])
    ratios.append(got["zmedia"][0] / got["cp"][0])
for name in ("zmedia help", "zmedia empty run"):
    for _ in range(max(5, args.pairs // 2)):
        wall, cpu = timed(name)
        walls[name].append(wall)
        cpus[name].append(cpu)

print(f"{args.pairs} pairs, 10 s stereo 16-bit WAV ({os.path.getsize(source)} bytes); load average "
      f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
print(f"{'':18} {'median wall':>12} {'median CPU':>11}")
for name in commands:
    print(f"{name:18} {statistics.median(walls[name]) * 1000:9.2f} ms {statistics.median(cpus[name]) * 1000:8.2f} ms")
median_ratio = statistics.median(walls["zmedia"]) / statistics.median(walls["cp"])
print(f"zmedia / cp: {median_ratio:.2f} (ratio of medians), {statistics.median(ratios):.2f} (median of paired "
      f"ratios); goal 1.50")
subprocess.run(["rm", "-rf", work])
