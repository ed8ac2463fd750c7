#!/usr/bin/env bash
# zmedia's resampling against sox's on the same file, paired: each round
# runs both, one after the other, and the medians of the rounds are
# compared. Also the same file through zmedia without conversion, which
# must stay where it was.
#
#   bench/host/resample.sh [MINUTES] [ROUNDS] [BUILD_DIR]
#
# MINUTES of 44.1 kHz stereo s16 noise (default 10), resampled to 48 kHz
# by 'zmedia run file location=IN rate=48000 ! file location=OUT' and by
# 'sox -D IN OUT rate 48k' (-D: no dither, as zmedia does not dither), both
# at their high quality. Goal: zmedia's time at most half of sox's; the
# ratio is printed. Not a test: nothing fails on a slow machine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
minutes=${1:-10}
rounds=${2:-5}
build=${3:-$root/build}
zmedia=$build/bin/zmedia
if [[ ! -x $zmedia ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMEDIA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zmedia
fi
if ! command -v sox >/dev/null 2>&1; then
  echo "resample: sox is not installed; the pairing needs it (apt-get install sox)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/zmedia-resample-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work
"$zmedia" run -q "testsrc wave=noise amplitude=0.5 rate=44100 channels=2 seconds=$((minutes * 60)) ! file location=$work/in.wav"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

plain=() ours=() theirs=()
for ((r = 1; r <= rounds; r++)); do
  plain+=("$(seconds "$zmedia" run -q "file location=$work/in.wav ! file location=$work/copy.wav")")
  ours+=("$(seconds "$zmedia" run -q "file location=$work/in.wav rate=48000 ! file location=$work/z48.wav")")
  theirs+=("$(seconds sox -D "$work/in.wav" "$work/s48.wav" rate 48k)")
  printf 'round %d: copy %.3f s, zmedia rate=48000 %.3f s, sox rate 48k %.3f s\n' "$r" "${plain[-1]}" \
    "${ours[-1]}" "${theirs[-1]}"
done
p=$(printf '%s\n' "${plain[@]}" | median)
z=$(printf '%s\n' "${ours[@]}" | median)
s=$(printf '%s\n' "${theirs[@]}" | median)
printf 'median of %d rounds, %d min of 44.1 kHz stereo:\n' "$rounds" "$minutes"
printf '  zmedia without conversion %8.3f s\n' "$p"
printf '  zmedia rate=48000         %8.3f s\n' "$z"
printf '  sox -D rate 48k           %8.3f s\n' "$s"
printf '  zmedia / sox              %8.3f (goal: at most 0.5)\n' "$(echo "$z / $s" | bc -l)"
