#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one libFuzzer target from its seed corpus until RUNS executions or SECONDS seconds,
# whichever comes first, at the lowest priority. New inputs go to a work folder in the build
# tree (the committed seeds stay as they are); crashes go to <build>/fuzz-artifacts/<target>/.
# The per-input time-out is generous: at the lowest priority on a busy machine the process can
# stall for seconds in the allocator without any input being slow.
# Prints one line: "<target> runs=N seconds=S crashes=C".
#   fuzz_one.sh BUILD_DIR TARGET [RUNS] [SECONDS]
set -euo pipefail
build=$1 target=$2 runs=${3:-10000000} seconds=${4:-1800}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
binary=$build/fuzz/$target
work=$build/fuzz-work/$target
artifacts=$build/fuzz-artifacts/$target
log=$build/fuzz-logs/$target.log
mkdir -p "$work" "$artifacts" "$(dirname "$log")"
extra=()
# The scan receives into a 1024-byte buffer; longer replies are cut before decoding.
[[ $target == discovery_reply_fuzz ]] && extra+=(-max_len=1100)
start=$(date +%s)
set +e
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  nice -n 19 "$binary" -runs="$runs" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" \
  "$work" "$source_dir/fuzz/corpus/$target" >"$log" 2>&1
status=$?
set -e
elapsed=$(( $(date +%s) - start ))
executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
# Slow units are only reported (on a busy machine they measure the machine); crashes, leaks,
# time-outs and out-of-memory inputs fail the run.
crashes=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
slow=$(find "$artifacts" -type f -name 'slow-unit-*' | wc -l)
echo "$target runs=${executed:-?} seconds=$elapsed crashes=$crashes slow_units=$slow status=$status"
[[ $status == 0 && $crashes == 0 ]]
