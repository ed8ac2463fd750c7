#!/usr/bin/env bash
# zmedia batch over very many tiny files: its memory stays flat in the
# number of files, its journal is written as it goes, and --resume after a
# kill halfway takes about half the time of the whole batch.
#
#   bench/host/batch_many.sh [FILES] [JOBS] [BUILD_DIR]
#
# FILES files of 0.1 s (default 100000; mono 16-bit 16 kHz, 3.2 KB each, in
# folders of 1000), 'ZAmplifier Factor=0.7 ! ZOffset Automatic=true' with
# -j JOBS (default 4). Printed: peak resident memory for a tenth of the
# files and for all (goal: about the same), the journal's records when the
# batch is killed halfway (goal: as many as files done), and the resumed
# batch's time over the whole one's (goal: about 0.5).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
files=${1:-100000}
jobs=${2:-4}
build=${3:-$root/build}
zmedia=$build/bin/zmedia
if [[ ! -x $zmedia ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMEDIA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zmedia
fi

work=$(mktemp -d /tmp/zmedia-batch-many-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work XDG_CACHE_HOME=$work/cache
"$zmedia" run -q "testsrc seconds=0.1 rate=16000 channels=1 dc=0.02 ! file location=$work/seed.wav format=s16"
python3 - "$work" "$files" <<'EOF'
import os, sys
work, files = sys.argv[1], int(sys.argv[2])
seed = open(os.path.join(work, "seed.wav"), "rb").read()
for i in range(files):
    folder = os.path.join(work, "in", "%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "clip%06d.wav" % i), "wb") as f:
        f.write(seed)
# A tenth of them, for the memory's slope.
os.makedirs(os.path.join(work, "tenth"), exist_ok=True)
for d in sorted(os.listdir(os.path.join(work, "in")))[: max(1, files // 10000)]:
    os.symlink(os.path.join(work, "in", d), os.path.join(work, "tenth", d))
EOF
inner='ZAmplifier Factor=0.7 ! ZOffset Automatic=true'
journal=$work/out/.zmedia-batch/journal-0-of-1.jsonl

peak() {  # peak resident KiB and wall seconds of a whole batch
  /usr/bin/time -f '%M %e' -o "$work/time" "$zmedia" batch -q -j "$jobs" "$inner" "$@" >/dev/null 2>&1 || true
  cat "$work/time"
}
# The tenth as its own folder list: the links are followed as named inputs.
read -r small_kib small_s < <(peak "$work"/tenth/* --out "$work/out-tenth")
rm -rf "$work/out-tenth"
read -r all_kib all_s < <(peak "$work/in" --out "$work/out")
rm -rf "$work/out"

# Killed once half the files are in the journal, then resumed.
"$zmedia" batch -q -j "$jobs" "$inner" "$work/in" --out "$work/out" >/dev/null 2>&1 &
pid=$!
half=$((files / 2))
while kill -0 $pid 2>/dev/null; do
  lines=$( (wc -l <"$journal") 2>/dev/null || echo 0)
  if ((lines >= half)); then
    kill -KILL $pid
    break
  fi
  sleep 0.05
done
wait $pid 2>/dev/null || true
killed_lines=$(wc -l <"$journal")
made=$(find "$work/out" -name '*.wav' | wc -l)
start=$(date +%s.%N)
"$zmedia" batch -q -j "$jobs" "$inner" "$work/in" --out "$work/out" --resume >/dev/null 2>&1 || true
resume_s=$(echo "$(date +%s.%N) - $start" | bc -l)
done_after=$(find "$work/out" -name '*.wav' | wc -l)

echo "$files files of 0.1 s, -j $jobs:"
printf '  whole batch            %8.2f s, peak %d KiB\n' "$all_s" "$all_kib"
printf '  a tenth of it          %8.2f s, peak %d KiB\n' "$small_s" "$small_kib"
printf '  memory all / tenth     %8.3f  (goal: about 1, flat)\n' "$(echo "$all_kib / $small_kib" | bc -l)"
printf '  killed at              %8d journal records, %d outputs made\n' "$killed_lines" "$made"
printf '  resumed                %8.2f s, %d outputs in the end\n' "$resume_s" "$done_after"
printf '  resume / whole         %8.3f  (goal: about 0.5)\n' "$(echo "$resume_s / $all_s" | bc -l)"
