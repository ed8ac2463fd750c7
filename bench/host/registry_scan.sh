#!/usr/bin/env bash
# How long 'zmedia list' takes on a folder of many add-on files: the first
# scan (every file examined in a helper process) and the ones after it
# (the registry's cache: files are only stat'ed), with the time per file.
#
#   bench/host/registry_scan.sh [FILES] [BUILD_DIR] [OTHER_ZMEDIA]
#
# FILES defaults to 10000: copies of the build's ZAmplifier without its
# debug sections, each a distinct file (the registry takes a file reached
# twice once). With OTHER_ZMEDIA (another build of zmedia), that one lists
# the same folder too, for comparison. Goal: a list after the first scan
# of 10 000 files in under a second, time linear in the number of files.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
files=${1:-10000}
build=${2:-$root/build}
other=${3:-}
zmedia=$build/bin/zmedia
if [[ ! -x $zmedia ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMEDIA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zmedia
fi

work=$(mktemp -d /tmp/zmedia-registry-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/addons" "$work/cache" "$work/data"
objcopy --strip-debug "$build/addons/ZAmplifier" "$work/one"
for ((i = 0; i < files; i++)); do
  cp "$work/one" "$work/addons/Z$(printf %05d "$i")"
done
bytes=$(stat -c %s "$work/one")

# seconds COMMAND...: the wall time of one run, its output thrown away.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
printf 'files: %d (%d bytes each)\n' "$files" "$bytes"
first=$(seconds "$zmedia" list --addon-path "$work/addons")
printf 'first scan:        %8.3f s  (%.3f ms a file)\n' "$first" "$(echo "$first * 1000 / $files" | bc -l)"
for run in 1 2 3; do
  again=$(seconds "$zmedia" list --addon-path "$work/addons")
  printf 'cached scan %d:     %8.3f s  (%.3f ms a file)\n' "$run" "$again" "$(echo "$again * 1000 / $files" | bc -l)"
done
run=$(seconds "$zmedia" run -q --addon-path "$work/addons" 'testsrc seconds=0.01 ! ZAmplifier ! null')
printf 'run after it:      %8.3f s\n' "$run"
touch "$work/addons/Z00000"
changed=$(seconds "$zmedia" list --addon-path "$work/addons")
printf 'one file changed:  %8.3f s\n' "$changed"
if [[ -n $other ]]; then
  before=$(seconds timeout 600 "$other" list --addon-path "$work/addons")
  printf '%s: %8.3f s\n' "$other" "$before"
fi
