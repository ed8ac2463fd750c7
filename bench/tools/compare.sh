#!/usr/bin/env bash
# Side-by-side timing of a file -> ZAmplifier -> ZOffset -> file run of
# zmedia against cp, sox, ffmpeg and GStreamer on one 10-minute stereo
# 16-bit WAV, plus zmedia's peak memory and its time on a 10-second file.
#
#   bench/tools/compare.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/ (built here when zmedia is missing), RUNS to
# 7. The comparison tools are installed here when missing (apt-get, as root
# or through sudo); the project's own set-up never installs them.
# Goals: zmedia <= 1.5x cp and faster than sox, ffmpeg and GStreamer; peak
# resident memory <= 32 MiB and flat in file length; time linear in length.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-7}
zmedia=$build/bin/zmedia
addons=$build/addons

if [[ ! -x $zmedia ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMEDIA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zmedia
fi

need=()
command -v sox >/dev/null || need+=(sox)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v gst-launch-1.0 >/dev/null || need+=(gstreamer1.0-tools)
dpkg-query -W -f='${Status}' gstreamer1.0-plugins-base 2>/dev/null | grep -q "ok installed" ||
  need+=(gstreamer1.0-plugins-base)
dpkg-query -W -f='${Status}' gstreamer1.0-plugins-good 2>/dev/null | grep -q "ok installed" ||
  need+=(gstreamer1.0-plugins-good)
[[ -x /usr/bin/time ]] || need+=(time)
command -v hyperfine >/dev/null || need+=(hyperfine)
if [[ ${#need[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "compare: installing ${need[*]}" >&2
  "${sudo[@]}" apt-get update -qq >&2
  # hyperfine is optional: without it the runs are repeated and the median taken.
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >&2 ||
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
      "${need[@]/hyperfine/}" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zmedia-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Noise, so that no tool can take a shortcut over silent stretches.
"$zmedia" run --quiet --no-progress "testsrc wave=noise amplitude=0.25 seconds=600 rate=44100 channels=2 format=s16 ! file location=$work/long.wav" >/dev/null
"$zmedia" run --quiet --no-progress "testsrc wave=noise amplitude=0.25 seconds=60 rate=44100 channels=2 format=s16 ! file location=$work/minute.wav" >/dev/null
"$zmedia" run --quiet --no-progress "testsrc wave=noise amplitude=0.25 seconds=10 rate=44100 channels=2 format=s16 ! file location=$work/short.wav" >/dev/null
"$zmedia" run --quiet --no-progress "testsrc seconds=0 ! file location=$work/empty.wav" >/dev/null

zmedia_cmd() { # INPUT OUTPUT
  echo "$zmedia run --quiet --no-progress --addon-path $addons 'file location=$1 ! ZAmplifier Factor=1.5 ! ZOffset Automatic=true ! file location=$2'"
}

declare -A command output
output[cp]=$work/out-cp.wav
output[zmedia]=$work/out-zmedia.wav
output[sox]=$work/out-sox.wav
output[ffmpeg]=$work/out-ffmpeg.wav
output[gstreamer]=$work/out-gstreamer.wav
output[zmedia-10s]=$work/out-short.wav
output[zmedia-60s]=$work/out-minute.wav
output[zmedia-0s]=$work/out-empty.wav
command[cp]="cp $work/long.wav ${output[cp]}"
command[zmedia]=$(zmedia_cmd "$work/long.wav" "${output[zmedia]}")
command[sox]="sox $work/long.wav ${output[sox]} vol 2.25"
command[ffmpeg]="ffmpeg -nostdin -v error -y -i $work/long.wav -af volume=2.25 -c:a pcm_s16le ${output[ffmpeg]}"
command[gstreamer]="gst-launch-1.0 -q filesrc location=$work/long.wav ! wavparse ! audioconvert ! audioamplify amplification=2.25 ! audioconvert ! wavenc ! filesink location=${output[gstreamer]}"
command[zmedia-10s]=$(zmedia_cmd "$work/short.wav" "${output[zmedia-10s]}")
command[zmedia-60s]=$(zmedia_cmd "$work/minute.wav" "${output[zmedia-60s]}")
command[zmedia-0s]=$(zmedia_cmd "$work/empty.wav" "${output[zmedia-0s]}")
order=(cp zmedia sox ffmpeg gstreamer zmedia-0s zmedia-10s zmedia-60s)

# Before every timed run: the previous output goes and dirty pages are
# written back, so that no tool pays for the one before it (freeing and
# writing back a 100 MB file costs more than copying it).
prepare() { echo "rm -f $1; sync"; }

# Median wall seconds of RUNS runs (after one warm-up run).
declare -A median
if command -v hyperfine >/dev/null; then
  for name in "${order[@]}"; do
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/$name.json" \
      --prepare "$(prepare "${output[$name]}")" --command-name "$name" "${command[$name]}" >&2
    median[$name]=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' \
      "$work/$name.json")
  done
else
  for name in "${order[@]}"; do
    bash -c "${command[$name]}" >/dev/null 2>&1
    times=()
    for ((i = 0; i < runs; i++)); do
      bash -c "$(prepare "${output[$name]}")"
      start=$(date +%s.%N)
      bash -c "${command[$name]}" >/dev/null 2>&1
      end=$(date +%s.%N)
      times+=("$(echo "$end - $start" | bc -l)")
    done
    median[$name]=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  done
fi

# Peak resident memory, in KiB.
peak() { /usr/bin/time -v bash -c "exec $1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }
sync
peak_long=$(peak "${command[zmedia]}")
peak_short=$(peak "${command[zmedia-10s]}")

# The outputs must agree on length: a tool that wrote less did less work.
frames() { python3 - "$1" <<'PY'
import sys, wave
with wave.open(sys.argv[1]) as w:
    print(w.getnframes())
PY
}

echo
echo "Input: 10-minute stereo 16-bit WAV, $(stat -c %s "$work/long.wav") bytes, $(frames "$work/long.wav") frames"
printf '%-12s %10s %10s   %s\n' tool "median s" "x cp" "output frames"
for name in cp zmedia sox ffmpeg gstreamer; do
  out=${output[$name]}
  printf '%-12s %10.3f %10.2f   %s\n' "$name" "${median[$name]}" \
    "$(echo "${median[$name]} / ${median[cp]}" | bc -l)" "$(frames "$out" 2>/dev/null || echo '?')"
done
echo
ratio=$(echo "${median[zmedia]} / ${median[zmedia-10s]}" | bc -l)
printf 'zmedia by file length: 0 s %.3f s, 10 s %.3f s, 60 s %.3f s, 600 s %.3f s; 600 s / 10 s = %.1f\n' \
  "${median[zmedia-0s]}" "${median[zmedia-10s]}" "${median[zmedia-60s]}" "${median[zmedia]}" "$ratio"
# Beyond the fixed start-up cost (the empty file), time per second of audio
# should not depend on the length.
printf 'zmedia ms per second of audio beyond start-up: 10 s file %.3f, 60 s file %.3f, 600 s file %.3f\n' \
  "$(echo "(${median[zmedia-10s]} - ${median[zmedia-0s]}) * 100" | bc -l)" \
  "$(echo "(${median[zmedia-60s]} - ${median[zmedia-0s]}) * 1000 / 60" | bc -l)" \
  "$(echo "(${median[zmedia]} - ${median[zmedia-0s]}) * 1000 / 600" | bc -l)"
printf 'zmedia peak resident memory: %.1f MiB on the 10 min file, %.1f MiB on the 10 s file\n' \
  "$(echo "$peak_long / 1024" | bc -l)" "$(echo "$peak_short / 1024" | bc -l)"
echo
verdict() { if [[ $(echo "$1" | bc -l) -eq 1 ]]; then echo "met"; else echo "NOT met"; fi; }
echo "goal zmedia <= 1.5x cp: $(verdict "${median[zmedia]} <= 1.5 * ${median[cp]}")"
for other in sox ffmpeg gstreamer; do
  echo "goal zmedia faster than $other: $(verdict "${median[zmedia]} < ${median[$other]}")"
done
echo "goal peak memory <= 32 MiB: $(verdict "$peak_long <= 32768")"
