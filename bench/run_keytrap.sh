#!/usr/bin/env bash
# Builds zonepull (release) and runs the benchmark of a zone crafted
# against the signature checks. Arguments go to bench/keytrap_bench.py, e.g.
#   bash bench/run_keytrap.sh --reps 3 --zonepull-before /path/to/older/zonepull
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

mkdir -p build-bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$jobs" --target zonepull >build-bench/build.log 2>&1

exec /usr/bin/python3 bench/keytrap_bench.py --zonepull build-bench/zonepull/zonepull "$@"
