#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++ with -fsanitize=fuzzer,address,undefined)
# in build-fuzz/ and runs each for a bounded time, all targets at once.
#
#   FUZZ_SECONDS   seconds per target (default 60); a longer run is the same
#                  command with a larger value
#   FUZZ_JOBS      parallel fuzzing processes per target (default 1)
#   FUZZ_TARGETS   which targets (default: print_output print_output_modern read_soa
#                  dump_message getzone tsig_verify zone_check dns_notify catalog_reader)
#   CXX_FUZZ       the compiler (default clang++)
#
# Each target starts from the committed seeds (fuzz/corpus/<target>) and the
# saved regressions (fuzz/regressions/<target>) and grows its own working
# corpus in build-fuzz/corpus/<target>, kept between runs. A crash, leak or
# hang ends the run with status 1; the input that caused it is left in
# build-fuzz/artifacts/<target>/ and the log in build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
targets=${FUZZ_TARGETS:-"print_output print_output_modern read_soa dump_message getzone tsig_verify zone_check dns_notify catalog_reader"}
build=build-fuzz

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" >/dev/null
for target in $targets; do
    cmake --build "$build" -j"$(nproc)" --target "fuzz_$target" >/dev/null
done

# The longest input each target is given: a transfer takes a few frames.
max_len() {
    case $1 in
    getzone | print_output_modern) echo 8192 ;;
    print_output) echo 4096 ;;
    dump_message) echo 2048 ;;
    tsig_verify) echo 4096 ;;
    zone_check) echo 8192 ;;
    dns_notify) echo 1024 ;;
    catalog_reader) echo 4096 ;;
    *) echo 512 ;;
    esac
}

run_target() {
    local target=$1 top=$PWD
    local corpus=$build/corpus/$target artifacts=$build/artifacts/$target log=$build/logs/$target.log
    mkdir -p "$corpus" "$artifacts" "$build/logs"
    rm -f "$artifacts"/fuzz-*.log
    local options=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10
                   -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$top/$artifacts/")
    if [ "$jobs" -gt 1 ]; then
        options+=(-jobs="$jobs" -workers="$jobs")
    fi
    # Jobs write fuzz-N.log into the current directory: the artifacts' one.
    (cd "$artifacts" && "$top/$build/fuzz_$target" "${options[@]}" "$top/$corpus" \
        "$top/fuzz/corpus/$target" "$top/fuzz/regressions/$target") >"$log" 2>&1
}

# The report of a failed target: from the sanitizer's or libFuzzer's first
# error line to the line naming the input it wrote, then that input's path.
show_failure() {
    local target=$1 log
    shift
    for log in "$@"; do
        [ -f "$log" ] || continue
        grep -qE "==[0-9]+==|ERROR: libFuzzer|runtime error:|Test unit written" "$log" || continue
        echo "--- $target: report in $log"
        awk '/==[0-9]+==|ERROR: libFuzzer|runtime error:|deadly signal/ {on = 1}
             on {print; if (++n >= 80) exit}
             /Test unit written to/ && on {exit}' "$log"
        sed -n 's/.*Test unit written to \(.*\)$/input: \1/p' "$log"
        echo "--- (the whole log: $log)"
        return
    done
    echo "--- $target: no report found; the log ends:"
    tail -n 20 "$1" || true
}

declare -A pids
for target in $targets; do
    run_target "$target" &
    pids[$target]=$!
done

failed=0
for target in $targets; do
    if wait "${pids[$target]}"; then
        status=ok
    else
        status=FAILED
        failed=1
    fi
    logs=("$build/logs/$target.log")
    [ "$jobs" -gt 1 ] && logs=("$build/artifacts/$target"/fuzz-*.log)
    summary=$(grep -hE "^#[0-9]+" "${logs[0]}" | tail -n 1 || true)
    execs=$(grep -hE "stat::number_of_executed_units" "${logs[@]}" | awk '{n += $2} END {print n}' || true)
    echo "fuzz $target: $status after ${seconds}s; execs ${execs:-?} (all jobs); ${summary:-no progress line}"
    if [ "$status" = FAILED ]; then
        show_failure "$target" "${logs[@]}"
    fi
done
exit $failed
