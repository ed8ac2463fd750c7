#!/bin/sh
# The JACK path beside the bare client at 64 and 128 frames, without load
# and with two busy processes on each of 2 and 4 cores that the server and
# the client measured share: latency, CPU per period, frames lost.
#
#   bench/jack/load.sh [BUILD_DIR] [SECONDS]    (default build, 8 s a row)
#
# Real-time scheduling is what keeps the load off the audio path: run it
# as root, or as a user with a real-time limit (see the README's Thread
# priorities).
set -e
build=${1:-build}
seconds=${2:-8}
for cores in 0 2 4; do
    for period in 64 128; do
        if [ "$cores" = 0 ]; then
            "$build/bin/bench_jack_path" "$seconds" --period "$period"
        else
            "$build/bin/bench_jack_path" "$seconds" --period "$period" --cores "$cores"
        fi
        echo
    done
done
