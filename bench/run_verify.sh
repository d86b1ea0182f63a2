#!/usr/bin/env bash
# Builds zonepull (release) and runs the benchmark of the checks of a
# received zone on loopback. Arguments go to bench/verify_bench.py, e.g.
#   bash bench/run_verify.sh --sizes 10000,100000 --reps 3
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

mkdir -p build-bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$jobs" --target zonepull >build-bench/build.log 2>&1

exec /usr/bin/python3 bench/verify_bench.py --zonepull build-bench/zonepull/zonepull "$@"
