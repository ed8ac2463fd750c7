#!/usr/bin/env bash
# Runs the fuzz targets with libFuzzer, each for a given time, and says per
# target how many inputs it ran and how many broke it.
#
#   bench/fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS defaults to 60 per target; TARGETs are pipeline, formatmessage,
# messageunflatten, addonimage and addonrecord (default: all). Builds
# build-fuzz/ with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang and its fuzzer runtime are installed by
# 'scripts/setup --fuzz' when missing). Each target starts from its seed
# corpus in tests/fuzz/corpus and grows a working corpus in
# build-fuzz/corpus; an input that breaks a target is saved in
# build-fuzz/crashes/TARGET. Copy it into tests/fuzz/crashes/<folder> with
# its fix, so that the replay test keeps it as a regression case.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(pipeline formatmessage messageunflatten addonimage addonrecord)
declare -A folder=([pipeline]=pipeline [formatmessage]=format_message [messageunflatten]=message_unflatten
                   [addonimage]=addon_image [addonrecord]=addon_record)

"$root/scripts/setup" --fuzz >/dev/null
build=$root/build-fuzz
if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZMEDIA_BUILD_BENCH=OFF -DZMEDIA_FUZZ=ON -DZMEDIA_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
cmake --build "$build" -j"$(nproc)" "${build_targets[@]}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
printf '%-18s %12s %8s %10s\n' target executions crashes corpus
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  crashes=$build/crashes/$t
  mkdir -p "$corpus" "$crashes"
  log=$build/fuzz-$t.log
  # -fork keeps going past a crash, so that one run counts them all.
  "$build/bin/fuzz_$t" "$corpus" "$root/tests/fuzz/corpus/${folder[$t]}" \
    -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=1024 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1 || true
  # In fork mode the progress lines ("#N: cov: ...") count every job's runs.
  runs=$( (grep -Eo '^#[0-9]+' "$log" || true) | tr -d '#' | sort -n | tail -1)
  found=$(find "$crashes" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-18s %12s %8d %10d\n' "$t" "${runs:-0}" "$found" "$(find "$corpus" -type f | wc -l)"
done
