#!/usr/bin/env bash
# Builds zonepull (release) and the benchmark's programs, then runs the
# transfer benchmarks on loopback. Arguments go to bench/runner.py, e.g.
#   bash bench/run.sh --quick
# except --baseline-rev REV: zonepull as of commit REV is built too (in
# build-bench-baseline/) and run beside today's from YADIFA.
# Results: the table on standard output, bench/out/*.csv and bench/out/times.png.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

baseline_rev=""
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --baseline-rev) baseline_rev=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done
if [ -n "$baseline_rev" ]; then
    rm -rf build-bench-baseline
    mkdir -p build-bench-baseline/src
    git archive "$baseline_rev" | tar -x -C build-bench-baseline/src
    cmake -S build-bench-baseline/src -B build-bench-baseline/build -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-bench-baseline/build -j"$jobs" --target zonepull \
        >build-bench-baseline/build.log 2>&1
    args+=(--baseline build-bench-baseline/build/zonepull/zonepull)
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
if ! cmake --build build-bench -j"$jobs" --target zonepull >build-bench/build.log 2>&1; then
    echo "zonepull does not build (build-bench/build.log); its rows are skipped" >&2
    rm -f build-bench/zonepull/zonepull
fi

cmake -S bench -B build-bench-tools -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-tools -j"$jobs" >/dev/null

exec /usr/bin/python3 bench/runner.py --zonepull build-bench/zonepull/zonepull \
    --tools build-bench-tools ${args[@]+"${args[@]}"}
