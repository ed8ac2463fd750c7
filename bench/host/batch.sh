#!/usr/bin/env bash
# zmedia batch against the other ways of treating many files, whole
# commands, paired by hyperfine (each round of each command starts from an
# empty output folder):
#   zmedia batch -j C 'ZAmplifier Factor=0.7 ! ZOffset Automatic=true'
#   GNU parallel -j C  sox -D IN OUT vol 0.49 dcshift -0.0049   (the same
#     gain, 0.7 squared, and a fixed shift where ZOffset measures its own)
#   cp -r of the input folder
#   a shell loop of single 'zmedia run's (one process per file, one at a time)
# each on C cores (taskset), for C = 4 and 2.
#
#   bench/host/batch.sh [FILES] [SECONDS] [RUNS] [BUILD_DIR]
#
# FILES stereo 16-bit 44.1 kHz WAVs of SECONDS each (default 1000 of 10 s).
# Goals: batch <= 0.25x parallel+sox and <= 1.5x cp -r, on 4 and on 2
# cores. The ratios are printed; nothing fails on a slow machine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
files=${1:-1000}
seconds=${2:-10}
runs=${3:-3}
build=${4:-$root/build}
zmedia=$build/bin/zmedia
if [[ ! -x $zmedia ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMEDIA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zmedia
fi
for tool in hyperfine parallel sox taskset python3; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "batch: $tool is not installed; the comparison needs it" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/zmedia-batch-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work XDG_CACHE_HOME=$work/cache
mkdir -p "$work/in"
# Files of their own content (a different frequency and DC each), made in
# one batch from a handful of seeds and copied round.
for ((i = 0; i < 8; i++)); do
  "$zmedia" run -q "testsrc seconds=$seconds rate=44100 channels=2 freq=$((200 + 37 * i)) amplitude=0.4 dc=0.0$((1 + i)) ! file location=$work/seed$i.wav format=s16"
done
for ((i = 0; i < files; i++)); do
  cp "$work/seed$((i % 8)).wav" "$work/in/take$(printf %05d "$i").wav"
done
inner='ZAmplifier Factor=0.7 ! ZOffset Automatic=true'
cat "$work"/in/*.wav >/dev/null  # in the page cache for every command alike

ratio() { python3 -c "import json,sys; d={r['command']: r['median'] for r in json.load(open(sys.argv[1]))['results']}; print(f\"{d[sys.argv[2]] / d[sys.argv[3]]:.3f}\")" "$@"; }

for cores in 4 2; do
  pin="taskset -c 0-$((cores - 1))"
  json=$work/results-$cores.json
  hyperfine --runs "$runs" --warmup 1 --export-json "$json" --prepare "rm -rf $work/out" \
    -n batch "$pin $zmedia batch -q -j $cores '$inner' $work/in --out $work/out" \
    -n parallel-sox "mkdir -p $work/out && $pin parallel -j $cores sox -D {} $work/out/{/} vol 0.49 dcshift -0.0049 ::: $work/in/*.wav" \
    -n cp "$pin cp -r $work/in $work/out" \
    -n run-loop "mkdir -p $work/out && $pin bash -c 'for f in $work/in/*.wav; do $zmedia run -q \"file location=\$f ! $inner ! file location=$work/out/\${f##*/}\"; done'"
  echo "on $cores cores, $files files of $seconds s:"
  echo "  batch / parallel+sox  $(ratio "$json" batch parallel-sox)  (goal: at most 0.25)"
  echo "  batch / cp -r         $(ratio "$json" batch cp)  (goal: at most 1.5)"
  echo "  batch / run loop      $(ratio "$json" batch run-loop)"
done
