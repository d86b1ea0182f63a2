#!/usr/bin/env bash
# Builds zonepull (release) and measure, then runs the IXFR benchmark
# (bench/ixfr_bench.py) against Knot DNS on loopback. Arguments go to
# ixfr_bench.py, e.g.
#   bash bench/ixfr_bench.sh --records 100000 --reps 1
# It needs knotd, knotc and kdig (knot, knot-dnsutils); every knotd it starts
# stops by itself (knot.sh's lifetime, timeout(1)) and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$jobs" --target zonepull >build-bench/build.log 2>&1 ||
    { echo "zonepull does not build (build-bench/build.log)" >&2; exit 1; }
cmake -S bench -B build-bench-tools -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-tools -j"$jobs" --target measure >/dev/null

exec /usr/bin/python3 bench/ixfr_bench.py --zonepull build-bench/zonepull/zonepull \
    --measure build-bench-tools/measure "$@"
