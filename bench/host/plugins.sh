#!/usr/bin/env bash
# A LADSPA gain plugin (ladspa-sdk's amp_stereo, gain 0.5) on one 10-minute
# stereo 16-bit WAV: zmedia's ladspa element against sox's ladspa effect
# and, where ffmpeg is installed, its ladspa filter. Paired: each round runs
# every tool once, in turn, and the ratios are taken per round, so that a
# busy machine slows both sides of a pair alike.
#
#   bench/host/plugins.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR defaults to build/ (built here when zmedia is missing), ROUNDS
# to 7. sox is installed here when missing (apt-get, as root or through
# sudo); ffmpeg is used when present. Goal: zmedia <= 0.5x the faster peer.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-7}
zmedia=$build/bin/zmedia

if [[ ! -x $zmedia ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMEDIA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zmedia
fi
if ! command -v sox >/dev/null || [[ ! -f /usr/lib/ladspa/amp.so ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends sox ladspa-sdk >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zmedia-plugins-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export LADSPA_PATH=/usr/lib/ladspa
"$zmedia" run --quiet --no-progress \
  "testsrc wave=noise amplitude=0.25 seconds=600 rate=44100 channels=2 format=s16 ! file location=$work/long.wav" >/dev/null

declare -A command
command[zmedia]="$zmedia run --quiet --no-progress 'file location=$work/long.wav ! ladspa plugin=amp_stereo gain=0.5 ! file location=$work/zmedia.wav'"
command[sox]="sox -q $work/long.wav $work/sox.wav ladspa /usr/lib/ladspa/amp.so amp_stereo 0.5"
tools=(zmedia sox)
if command -v ffmpeg >/dev/null; then
  command[ffmpeg]="ffmpeg -loglevel error -y -i $work/long.wav -af ladspa=file=amp:plugin=amp_stereo:controls=c0=0.5 -c:a pcm_s16le $work/ffmpeg.wav"
  tools+=(ffmpeg)
fi

# seconds COMMAND: the wall time of one run.
seconds() {
  local start end
  start=$(date +%s.%N)
  bash -c "$1" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

declare -A times
ratios=()
for ((round = 1; round <= rounds; round++)); do
  declare -A now=()
  for tool in "${tools[@]}"; do
    now[$tool]=$(seconds "${command[$tool]}")
    times[$tool]+="${now[$tool]} "
  done
  faster=${now[sox]}
  if [[ -n ${now[ffmpeg]:-} ]] && (($(echo "${now[ffmpeg]} < $faster" | bc -l))); then
    faster=${now[ffmpeg]}
  fi
  ratios+=("$(echo "${now[zmedia]} / $faster" | bc -l)")
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "Input: 10-minute stereo 16-bit WAV, amp_stereo gain=0.5, $rounds rounds"
for tool in "${tools[@]}"; do
  printf '  %-7s median %.3f s\n' "$tool" "$(echo "${times[$tool]}" | median)"
done
ratio=$(printf '%s ' "${ratios[@]}" | median)
printf 'zmedia / faster peer, median of the rounds: %.2fx (goal <= 0.5x)\n' "$ratio"
