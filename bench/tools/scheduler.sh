#!/usr/bin/env bash
# The offline runner against the threaded scheduler, paired whole-process
# runs side by side (each round runs every command once, in turn, so that a
# busy machine slows all of them alike):
# - a 10 s stereo s16 file through 'ZAmplifier Factor=0.7 ! ZOffset
#   Automatic=true', against 'sox -D ... vol 0.49 dcshift' and cp;
# - 'testsrc ! N x ZAmplifier ! null' for N = 1000 and 10000: wall time,
#   time per element and peak memory per element.
#
#   bench/tools/scheduler.sh [BUILD_DIR] [ROUNDS] [CHAIN ...]
#
# Prints the median of each command and the ratios. Goals: the file run
# <= 0.6x sox and <= 2.0x cp; 10 000 filters built and run in <= 2 s on 4
# cores, time per element flat within 20 % from 1000 to 10 000, <= 20 KiB
# per element. Run it under 'taskset -c 0-3' and 'taskset -c 0-1' for the
# 4- and 2-core figures.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-7}
shift $(($# > 2 ? 2 : $#)) || true
chains=("$@")
[[ ${#chains[@]} -gt 0 ]] || chains=(1000 10000)
zmedia=$build/bin/zmedia
[[ -x $zmedia ]] || { echo "scheduler: no $zmedia (build it first)" >&2; exit 1; }
command -v sox >/dev/null || { echo "scheduler: sox is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$zmedia" run "testsrc wave=sine freq=440 amplitude=0.5 seconds=10 rate=44100 channels=2 ! file location=$work/in.wav" \
  >/dev/null 2>&1

# name -> "command"; every command writes into $work.
declare -a names cmds
add() { names+=("$1"); cmds+=("$2"); }
for s in runner threads; do
  add "zmedia-$s" "ZMEDIA_OFFLINE_SCHEDULER=$s $zmedia run --no-progress --quiet \
'file location=$work/in.wav ! ZAmplifier Factor=0.7 ! ZOffset Automatic=true ! file location=$work/out-$s.wav'"
done
add sox "sox -D $work/in.wav $work/out-sox.wav vol 0.49 dcshift 0.01"
add cp "cp $work/in.wav $work/out-cp.wav"
for n in "${chains[@]}"; do
  chain=$(printf ' ! ZAmplifier%.0s' $(seq "$n"))
  for s in runner threads; do
    add "chain$n-$s" "ZMEDIA_OFFLINE_SCHEDULER=$s $zmedia run --no-progress --quiet 'testsrc seconds=1$chain ! null'"
  done
done

declare -A times rss
for ((r = 0; r < rounds; r++)); do
  for i in "${!names[@]}"; do
    start=$EPOCHREALTIME
    peak=$(/usr/bin/time -f '%M' -o "$work/time" bash -c "${cmds[$i]}" >/dev/null 2>&1 && tail -1 "$work/time")
    end=$EPOCHREALTIME
    times[${names[$i]}]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') "
    rss[${names[$i]}]+="$peak "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A med medrss
printf '%-22s %10s %12s\n' command "median s" "peak KiB"
for name in "${names[@]}"; do
  med[$name]=$(echo "${times[$name]}" | median)
  medrss[$name]=$(echo "${rss[$name]}" | median)
  printf '%-22s %10s %12s\n' "$name" "${med[$name]}" "${medrss[$name]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
for s in runner threads; do
  echo "file run, $s: $(ratio "${med[zmedia-$s]}" "${med[sox]}")x sox, $(ratio "${med[zmedia-$s]}" "${med[cp]}")x cp"
done
for n in "${chains[@]}"; do
  for s in runner threads; do
    per=$(awk -v t="${med[chain$n-$s]}" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / n }')
    mem=$(awk -v m="${medrss[chain$n-$s]}" -v n="$n" 'BEGIN { printf "%.1f", m / n }')
    echo "chain of $n, $s: ${med[chain$n-$s]} s, $per us and $mem KiB per element (peak memory over the count)"
  done
done
