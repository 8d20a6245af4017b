#!/usr/bin/env bash
# Runs each fuzz target of build/fuzz (cmake --workflow --preset fuzz) for
# a bounded time on its seeds and kept regression inputs:
#
#   fuzz/run_fuzzers.sh [SECONDS]     (default 60, shared by the targets)
#
# A crash, leak, time-out or broken invariant fails the run; the input that
# caused it is copied to fuzz/regressions/TARGET/, where every later run and
# every test build replays it, and is printed here.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${FILERECV_FUZZ_BUILD:-$src/build/fuzz}
total=${1:-60}

work=$(mktemp -d "${TMPDIR:-/tmp}/filerecv-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
# target:inputs:share of the time in percent; inputs names the seeds and
# regressions directories (the worker's two builds share theirs)
for entry in receive_file_fuzzer:receive_file_fuzzer:50 \
             receive_file_fuzzer_portable:receive_file_fuzzer:25 \
             header_fuzzer:header_fuzzer:25; do
    IFS=: read -r target inputs share <<<"$entry"
    seconds=$(( total * share / 100 ))
    (( seconds > 0 )) || seconds=1
    dir=$work/$target
    mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp" "$src/fuzz/regressions/$inputs"
    # Paths are absolute: the receive_file target changes directory. The
    # receiver's own lines on standard error go nowhere (-close_fd_mask=2);
    # libFuzzer's and the sanitizers' reports are kept.
    status=0
    TMPDIR=$dir/tmp "$build/fuzz/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=150000 \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
        "$dir/corpus" "$src/fuzz/seeds/$inputs" "$src/fuzz/regressions/$inputs" \
        >"$dir/log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
    echo "$target: ${runs:-?} executions in $seconds s (${rate:-?} a second), exit status $status"
    if (( status != 0 )); then
        failed=1
        grep -v '^#[0-9]' "$dir/log" | tail -n 60
        for input in "$dir"/artifacts/*; do
            [[ -e $input ]] || continue
            kept=$src/fuzz/regressions/$inputs/$(basename "$input")
            cp "$input" "$kept"
            echo "--- input kept as ${kept#"$src"/}:"
            od -A d -c "$input" | head -n 40
        done
    fi
done
exit "$failed"
