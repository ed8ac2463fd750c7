#!/bin/sh
# The fixed cost of a run, service by service, and of the empty run.
#
#   bench/host/services.sh [BUILD [BASELINE_ZMEDIA]]
#
# 1. bench_host_services: each service started and stopped alone, in one
#    process (the node-line reader, the parameter watcher, the control
#    socket).
# 2. The empty run 'testsrc seconds=0 ! null' and a run with one add-on
#    node, this build's zmedia against BASELINE_ZMEDIA (another build's,
#    e.g. main's) side by side (hyperfine), when given.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
baseline=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/zmedia-services-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"

if [ -x "$build/bin/bench_host_services" ]; then
    "$build/bin/bench_host_services" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
else
    echo "services: no $build/bin/bench_host_services (configure with -DZMEDIA_BUILD_BENCH=ON)" >&2
fi

command -v hyperfine >/dev/null || { echo "services: hyperfine is not installed" >&2; exit 1; }
zmedia=$build/bin/zmedia
for pipeline in 'testsrc seconds=0 ! null' 'testsrc seconds=0 ! ZAmplifier ! null'; do
    # A warm cache first: the add-ons are examined once.
    "$zmedia" run -q --addon-path "$build/addons" "$pipeline"
    set -- "$zmedia run -q --addon-path $build/addons '$pipeline'"
    if [ -n "$baseline" ]; then
        "$baseline" run -q --addon-path "$build/addons" "$pipeline"
        set -- "$@" "$baseline run -q --addon-path $build/addons '$pipeline'"
    fi
    hyperfine -N --warmup 20 --runs 300 "$@"
done
