#!/usr/bin/env bash
# Whole-process timing of a spectrum picture of one 10-minute mono 44.1 kHz
# recording: zmedia against sox's spectrogram and ffmpeg's showspectrumpic.
#
#   bench/visualizers/compare.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/ (built here when zmedia is missing), RUNS to
# 3. sox and ffmpeg are installed here when missing (apt-get, as root or
# through sudo); the project's own set-up never installs them.
#
# The runs do not make the same picture, and the table says what each makes:
#   zmedia-spectra   every spectrum of the file (the analyser's whole work),
#                    kept as frames; the work behind a complete sonogram
#   zmedia-pictures  the analyser and both monitors offline with --png-dir:
#                    as fast as the machine goes, so the monitors paint only
#                    the spectra that reach them while a picture is free
#   zmedia-picture   one complete picture of the whole file by the picture
#                    sink (zmedia picture, its spectra area 1024 x 513, with
#                    axes and legend)
#   sox, ffmpeg      one complete picture of the whole file
# Then a 10 s speech-like recording (the tests' own) to an 800 x 300
# picture with axes and legend: zmedia picture against sox.
# A complete sonogram by the monitors themselves takes the file's length in
# real time (every spectrum painted), which is not timed here.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
zmedia=$build/bin/zmedia
addons=$build/addons

if [[ ! -x $zmedia ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMEDIA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zmedia
fi

need=()
command -v sox >/dev/null || need+=(sox)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
if [[ ${#need[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "compare: installing ${need[*]}" >&2
  "${sudo[@]}" apt-get update -qq >&2 || true
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >&2 || true
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zmedia-spectra-XXXXXX")
trap 'rm -rf "$work"' EXIT
export ZMEDIA_HEADLESS=1 XDG_CONFIG_HOME=$work/config

# A sweep over the whole range with noise under it: every band has something.
"$zmedia" run --quiet --no-progress --addon-path "$addons" \
  "testsrc wave=sweep freq=40 to=18000 seconds=600 rate=44100 channels=1 amplitude=0.5 ! file location=$work/sweep.wav" >/dev/null
if command -v sox >/dev/null; then
  sox -q -n -r 44100 -c 1 "$work/noise.wav" synth 600 pinknoise vol 0.05
  sox -q -m "$work/sweep.wav" "$work/noise.wav" "$work/long.wav"
else
  mv "$work/sweep.wav" "$work/long.wav"
fi

declare -A command
order=()
add() { order+=("$1"); command[$1]=$2; }
# The speech case: the tests' recording, 10 s at 16 kHz.
recordings=$build/bin/zmedia_sample_recordings
[[ -x $recordings ]] || cmake --build "$build" --target zmedia_sample_recordings >/dev/null
"$recordings" "$work"
sox -q "$work/speech.wav" "$work/speech10.wav" repeat 1 trim 0 10 2>/dev/null || cp "$work/speech.wav" "$work/speech10.wav"
add zmedia-spectra "$zmedia run --quiet --no-progress --addon-path $addons 'file location=$work/long.wav ! spectrum ! frames location=$work/spectra.f32'"
add zmedia-pictures "$zmedia run --quiet --no-progress --addon-path $addons 'file location=$work/long.wav ! spectrum ! ZSonogram ! ZSpectrogram ! null' --png-dir $work/zmedia"
add zmedia-picture "$zmedia picture --quiet --no-progress $work/long.wav $work/zmedia.png width=1024 height=513"
command -v sox >/dev/null &&
  add sox "sox $work/long.wav -n spectrogram -x 1024 -y 513 -o $work/sox.png"
add speech-zmedia "$zmedia picture --quiet --no-progress $work/speech10.wav $work/speech-zmedia.png"
command -v sox >/dev/null &&
  add speech-sox "sox $work/speech10.wav -n spectrogram -x 800 -y 300 -o $work/speech-sox.png"
command -v ffmpeg >/dev/null &&
  add ffmpeg "ffmpeg -nostdin -v error -y -i $work/long.wav -lavfi showspectrumpic=s=1024x512 $work/ffmpeg.png"

printf '%-16s %10s  %s\n' tool "median s" "what it made"
for name in "${order[@]}"; do
  bash -c "${command[$name]}" >/dev/null 2>&1  # warm-up, and the file in the cache
  times=()
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s.%N)
    bash -c "${command[$name]}" >/dev/null 2>&1
    end=$(date +%s.%N)
    times+=("$(python3 -c "print($end - $start)")")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  case $name in
    zmedia-spectra) what="$(( $(stat -c %s "$work/spectra.f32") / 808 )) spectra of 202 floats" ;;
    zmedia-pictures) what="$(ls "$work/zmedia" | tr '\n' ' ')" ;;
    zmedia-picture) what="1024 x 513 spectra in a PNG with axes" ;;
    speech-zmedia) what="800 x 300 with axes and legend" ;;
    speech-sox) what="800 x 300 with axes and legend" ;;
    sox) what="1024 x 513 PNG" ;;
    ffmpeg) what="1024 x 512 PNG" ;;
  esac
  printf '%-16s %10.3f  %s\n' "$name" "$median" "$what"
done
