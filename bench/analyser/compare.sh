#!/usr/bin/env bash
# The analyser's CPU against the floor of its transforms, side by side:
# 'file ! spectrum fft=1024 hop=256 ! frames' on a file (10 minutes of
# stereo 16-bit sine by default, on tmpfs) and bench_bare_spectrum doing the
# same transforms. Each round runs both once, in turn; prints the medians
# of user+system CPU and of wall time, and the ratios (goal: CPU <= 1.2x).
#
#   bench/analyser/compare.sh [BUILD_DIR] [ROUNDS] [WAV]
#
# Run it under 'taskset -c 0-3' and 'taskset -c 0-1' for 4 and 2 cores.
# ZMEDIA_OFFLINE_SCHEDULER is passed through (runner or threads).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
zmedia=$build/bin/zmedia
bare=$build/bench/analyser/bench_bare_spectrum
[[ -x $bare ]] || bare=$build/bin/bench_bare_spectrum
[[ -x $zmedia ]] || { echo "compare: no $zmedia (build it first)" >&2; exit 1; }
[[ -x $bare ]] || { echo "compare: no bench_bare_spectrum (configure with -DZMEDIA_BUILD_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/dev/shm}/zmedia-analyser.XXXXXX")
trap 'rm -rf "$work"' EXIT
wav=${3:-}
if [[ -z $wav ]]; then
  wav=$work/in.wav
  "$zmedia" run --no-progress --quiet \
    "testsrc wave=sine freq=440 amplitude=0.5 seconds=600 rate=44100 channels=2 ! file location=$wav" >/dev/null
fi

# Runs a command, prints "cpu wall" in seconds. The CPU is perf's
# task-clock (all threads, to the microsecond) where perf can count it;
# else time(1)'s, which rounds to 10 ms, a twentieth of the whole run here.
if perf stat -x, -e task-clock true >/dev/null 2>&1; then
  measure() {
    local start end
    start=$EPOCHREALTIME
    perf stat -x, -e task-clock -o "$work/time" "$@" >/dev/null 2>&1
    end=$EPOCHREALTIME
    awk -F, -v s="$start" -v e="$end" '$3 == "task-clock" { printf "%.4f %.4f\n", $1 / 1000, e - s }' "$work/time"
  }
else
  measure() {
    local start end
    start=$EPOCHREALTIME
    /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null 2>&1
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" '{ printf "%.4f %.4f\n", $1 + $2, e - s }' "$work/time"
  }
fi

declare -a zcpu zwall bcpu bwall
for ((r = 0; r < rounds; r++)); do
  read -r c w < <(measure "$zmedia" run --no-progress --quiet \
    "file location=$wav ! spectrum fft=1024 hop=256 ! frames location=$work/out.f32")
  zcpu+=("$c"); zwall+=("$w")
  read -r c w < <(measure "$bare" "$wav" 1024 256)
  bcpu+=("$c"); bwall+=("$w")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
zc=$(median "${zcpu[@]}"); zw=$(median "${zwall[@]}")
bc=$(median "${bcpu[@]}"); bw=$(median "${bwall[@]}")
printf '%-22s %10s %10s\n' command "cpu s" "wall s"
printf '%-22s %10s %10s\n' "zmedia spectrum" "$zc" "$zw"
printf '%-22s %10s %10s\n' "bare FFTW loop" "$bc" "$bw"
awk -v a="$zc" -v b="$bc" -v c="$zw" -v d="$bw" \
  'BEGIN { printf "zmedia over the bare loop: %.2fx CPU, %.2fx wall (goal: CPU <= 1.2x)\n", a / b, c / d }'
