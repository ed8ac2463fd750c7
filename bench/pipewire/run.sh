#!/usr/bin/env bash
# The PipeWire path against a bare copy filter, at 64 and 256 frames a
# period, on a private daemon the benchmark starts and stops.
#   bench/pipewire/run.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR is a build with the benchmarks (-DZMEDIA_BUILD_BENCH=ON);
# default build-bench.
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-8}
cmake --build "$build" -j4 --target bench_pipewire_path
for period in 64 256; do
  "$build/bin/bench_pipewire_path" "$seconds" "$period"
  echo
done
