#!/usr/bin/env bash
# Builds and runs every test: a normal build (and the benchmark's programs),
# then a sanitizer build (address and undefined behaviour) running the same
# tests, then a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -DZP_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The benchmark's programs link the zone writer: they must keep building
# with it (bench/run.sh runs them).
cmake -S bench -B build-bench-tools -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-tools -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZP_SANITIZE=ON -DZP_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

# The fuzz targets, about a minute each (all at once); FUZZ_SECONDS sets it.
bash tools/fuzz.sh
