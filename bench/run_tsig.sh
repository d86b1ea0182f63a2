#!/usr/bin/env bash
# Builds zonepull (release) and the benchmark's programs, then runs the TSIG
# row of the transfer benchmarks on loopback. Arguments go to
# bench/tsig_bench.py, e.g.  bash bench/run_tsig.sh --sizes 10000 --reps 3
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$jobs" --target zonepull >build-bench/build.log 2>&1
cmake -S bench -B build-bench-tools -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-tools -j"$jobs" >/dev/null

exec /usr/bin/python3 bench/tsig_bench.py --zonepull build-bench/zonepull/zonepull \
    --tools build-bench-tools "$@"
