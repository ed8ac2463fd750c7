#!/usr/bin/env python3
"""How the time, memory and latency notices of a run grow with the length
of a chain of filters, and how long a stalled run takes to end.

    bench/host/long_chain.py [N ...] [--zmedia PATH] [--other PATH] [--seconds S]

N defaults to 1000 2000 4000 10000: 'testsrc seconds=S ! ZAmplifier x N ! null'.
For each run: the whole wall time, the run's own time (from its report, the
rest is building and teardown), the time per element, the latency notices
the filters sent upstream (in all and per link), the peak resident memory
and the most threads seen. With --other (another build's zmedia, say one of
an older commit) the same chains run there too, for comparison. Last, a run
whose only filter holds its buffer stalls (--stall-timeout 0.3): the time
to its end is the stall timeout plus the teardown.

Goal: time per element and notices per link that stay flat as N doubles.
A 10 000-element chain needs about 10 000 threads and 1.7 GB; check
'free -g' first and start with smaller N.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def watch_threads(pid, peak, done):
    while not done.is_set():
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("Threads:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
                    elif line.startswith("VmPeak:"):
                        peak[1] = max(peak[1], int(line.split()[1]))
                    elif line.startswith("VmHWM:"):
                        peak[2] = max(peak[2], int(line.split()[1]))
        except OSError:
            return
        done.wait(0.05)


def run(zmedia, args, env):
    """Runs zmedia; returns (status, wall seconds, peak RSS MiB, threads, VmPeak MiB)."""
    start = time.monotonic()
    child = subprocess.Popen([zmedia] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    peak, done = [0, 0, 0], threading.Event()
    watcher = threading.Thread(target=watch_threads, args=(child.pid, peak, done))
    watcher.start()
    _, err = child.communicate()
    wall = time.monotonic() - start
    done.set()
    watcher.join()
    # Sampled every 50 ms: the peak of a short run may be missed a little.
    return child.returncode, wall, peak[2] / 1024.0, peak[0], peak[1] / 1024.0, err.decode(errors="replace")


def chain(zmedia, n, seconds, work, env):
    report = os.path.join(work, f"chain-{n}.json")
    pipeline = f"testsrc seconds={seconds} ! " + "ZAmplifier ! " * n + "null"
    status, wall, rss, threads, vm, err = run(
        zmedia, ["run", "-q", "--no-progress", "--report", report, pipeline], env)
    if status != 0:
        return f"{n:>6}  failed ({status}): {err.strip()[:200]}"
    with open(report) as f:
        r = json.load(f)
    counted = [node["latency_notices"] for node in r["nodes"] if node.get("latency_notices") is not None]
    notices = sum(counted) if counted else None
    ran = r["wall_seconds"]
    frames = r["output"]["frames"]
    return (f"{n:>6} {wall:>8.2f} {ran:>7.2f} {wall - ran:>7.2f} {1000 * wall / n:>7.3f} "
            + (f"{notices:>10} {notices / (n + 1):>8.1f}" if notices is not None else f"{'n/a':>10} {'n/a':>8}")
            + f" {rss:>8.0f} {vm / 1024:>7.1f} {threads:>7}  {frames}")


def stall(zmedia, addons, env):
    status, wall, _, _, _, err = run(zmedia, ["run", "--addon-path", addons, "--no-progress", "--stall-timeout",
                                              "0.3", "testsrc seconds=1 ! ZHoarder ! null"], env)
    return f"stalled run (stall timeout 0.3 s): exit {status} after {wall:.2f} s: {err.strip()[:160]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sizes", nargs="*", type=int, default=[1000, 2000, 4000, 10000])
    parser.add_argument("--zmedia", default=os.path.join(ROOT, "build", "bin", "zmedia"))
    parser.add_argument("--other", help="another zmedia to compare with")
    parser.add_argument("--seconds", type=float, default=1)
    args = parser.parse_args()
    builds = [("this", args.zmedia)] + ([("other", args.other)] if args.other else [])
    for _, zmedia in builds:
        if not os.access(zmedia, os.X_OK):
            sys.exit(f"no zmedia at {zmedia}: build it first (cmake --build build --target zmedia)")
    with tempfile.TemporaryDirectory(prefix="zmedia-chain-bench-") as work:
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"),
                   XDG_STATE_HOME=os.path.join(work, "state"), XDG_RUNTIME_DIR=work)
        for label, zmedia in builds:
            print(f"{label}: {zmedia}")
            print(f"{'n':>6} {'total s':>8} {'run s':>7} {'rest s':>7} {'ms/elt':>7} {'notices':>10} "
                  f"{'per link':>8} {'RSS MiB':>8} {'VM GiB':>7} {'threads':>7}  frames")
            for n in args.sizes:
                print(chain(zmedia, n, args.seconds, work, env), flush=True)
            addons = os.path.join(os.path.dirname(os.path.dirname(zmedia)), "test-addons")
            if os.path.isdir(addons):
                print(stall(zmedia, addons, env), flush=True)
            print()


if __name__ == "__main__":
    main()
