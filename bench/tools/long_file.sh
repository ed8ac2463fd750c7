#!/usr/bin/env bash
# The 10-minute file on tmpfs: a stereo 16-bit file through 'ZAmplifier
# Factor=0.7 ! ZOffset Automatic=true' under the offline runner (the
# default: no env(1) in front, whose own start would count at 10 s) and
# under threads, against cp of the same file, paired by hyperfine (every round
# runs each command once, in turn). Prints the medians and the ratios to cp
# (goal: the runner <= 1.1x cp). SECONDS sets the file's length: with 10
# the start-up dominates (goal there: <= 2.0x cp), and the empty run
# 'testsrc seconds=0 ! null' is timed beside them for the fixed part.
#
#   bench/tools/long_file.sh [BUILD_DIR] [RUNS] [SECONDS]
#
# Run it under 'taskset -c 0-3' and 'taskset -c 0-1' for 4 and 2 cores.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-30}
seconds=${3:-600}
zmedia=$build/bin/zmedia
[[ -x $zmedia ]] || { echo "long_file: no $zmedia (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "long_file: hyperfine is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/dev/shm}/zmedia-long.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$zmedia" run --no-progress --quiet \
  "testsrc wave=noise amplitude=0.25 seconds=$seconds rate=44100 channels=2 format=s16 ! file location=$work/in.wav" >/dev/null
pipeline="file location=$work/in.wav ! ZAmplifier Factor=0.7 ! ZOffset Automatic=true ! file location=$work/out.wav"
hyperfine -N -w 3 -r "$runs" --export-json "$work/times.json" \
  "$zmedia run --no-progress --quiet '$pipeline'" \
  "env ZMEDIA_OFFLINE_SCHEDULER=threads $zmedia run --no-progress --quiet '$pipeline'" \
  "cp $work/in.wav $work/copy.wav" \
  "$zmedia run --no-progress --quiet 'testsrc seconds=0 ! null'" >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
cp = results[2]["median"]
for name, r in zip(["runner", "threads", "cp", "empty run"], results):
    print("%-8s median %6.1f ms  user %5.1f ms  sys %5.1f ms  %.2fx cp"
          % (name, r["median"] * 1e3, r["user"] * 1e3, r["system"] * 1e3, r["median"] / cp))
PY
