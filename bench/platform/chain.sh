#!/usr/bin/env bash
# Long chains built, run and released under the offline runner and with a
# thread per node, side by side: bench_platform_chain for each length and
# scheduler in turn, ROUNDS times; prints every line, then the median
# total of each. Goals (runner, 4 cores): 10 000 filters in <= 2 s, time
# per element flat within 20 % from 1000 to 10 000, <= 20 KiB an element,
# and latency notices a link the same whatever the length.
#
#   bench/platform/chain.sh [BUILD_DIR] [ROUNDS] [LENGTH ...]
#
# Run it under 'taskset -c 0-3' and 'taskset -c 0-1' for 4 and 2 cores.
# Threads at 10 000 take about a minute: give lengths to leave it out.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
shift $(($# > 2 ? 2 : $#)) || true
lengths=("$@")
[[ ${#lengths[@]} -gt 0 ]] || lengths=(1000 10000)
bench=$build/bin/bench_platform_chain
[[ -x $bench ]] || { echo "chain: no $bench (configure with -DZMEDIA_BUILD_BENCH=ON)" >&2; exit 1; }

declare -A totals
for ((r = 0; r < rounds; r++)); do
  for n in "${lengths[@]}"; do
    for s in runner threads; do
      line=$("$bench" "$n" "$s")
      echo "$line"
      totals[$s-$n]+="$(sed -E 's/.*filters: ([0-9.]+) s.*/\1/' <<<"$line") "
    done
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo
for n in "${lengths[@]}"; do
  for s in runner threads; do
    m=$(median <<<"${totals[$s-$n]}")
    awk -v m="$m" -v n="$n" -v s="$s" 'BEGIN { printf "%-7s %6d filters: median %.3f s, %.1f us an element\n", s, n, m, m * 1e6 / n }'
  done
done
