#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make reliability`: the long runs behind RELIABILITY.md, each step reported even when an
# earlier one failed; the exit status is non-zero when any step failed.
#   1. every libFuzzer target (ASan+UBSan, clang) for VELMORA_FUZZ_RUNS executions or
#      VELMORA_FUZZ_SECONDS seconds each, VELMORA_FUZZ_JOBS at a time, at the lowest priority;
#   2. the fault matrix, the lab faults, the lossy-link runs and the load run (test preset,
#      VELMORA_RELIABILITY=1; the lab runs need root and skip without it);
#   3. the ThreadSanitizer build and its pure and loopback tests;
#   4. the page with hostile device texts (headless Chromium).
# Set VELMORA_RELIABILITY_STEPS to a subset of "fuzz tests tsan page" to run only those.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
cd "$source_dir"
steps=${VELMORA_RELIABILITY_STEPS:-fuzz tests tsan page}
runs=${VELMORA_FUZZ_RUNS:-10000000}
seconds=${VELMORA_FUZZ_SECONDS:-1800}
jobs=${VELMORA_FUZZ_JOBS:-2}
jobs_build=${VELMORA_BUILD_JOBS:-2}
report=build/reliability-report.txt
mkdir -p build
: >"$report"
failed=()
say() { echo "$*" | tee -a "$report"; }
wants() { [[ " $steps " == *" $1 "* ]]; }

if wants fuzz; then
  say "== fuzzing: $runs runs or $seconds s per target, $jobs at a time"
  targets=(json_parse_fuzz snapshot_reader_fuzz bridge_args_fuzz discovery_reply_fuzz
           query_reply_fuzz devsim_command_fuzz serve_osc_fuzz serve_http_fuzz)
  if cmake --preset fuzz >build/fuzz-configure.log 2>&1 &&
     cmake --build --preset fuzz -j"$jobs_build" --target "${targets[@]}" >build/fuzz-build.log 2>&1; then
    rm -rf build/fuzz/fuzz-artifacts
    printf '%s\n' "${targets[@]}" |
      xargs -P "$jobs" -I{} bash tests/reliability/fuzz_one.sh build/fuzz {} "$runs" "$seconds" |
      tee -a "$report"
    grep -q 'crashes=[1-9]\|status=[1-9]' "$report" && failed+=(fuzz)
  else
    say "fuzz build failed: see build/fuzz-build.log"
    failed+=(fuzz-build)
  fi
fi

if wants tests; then
  say "== fault matrix, lab faults, lossy link, load (test preset)"
  if cmake --preset test >build/reliability-configure.log 2>&1 &&
     cmake --build --preset test -j"$jobs_build" --target velmora-devsim reliability_faults_test \
       reliability_lab_test reliability_netem_test reliability_load_test \
       >build/reliability-build.log 2>&1; then
    VELMORA_RELIABILITY=1 ctest --preset test -V \
      -R 'FaultMatrix|StalledUpload|SlowDevice|ScanFlood|Vanishing|LossyLink|^Load\.' \
      >build/reliability-tests.log 2>&1 || failed+=(tests)
    grep -o 'FIGURE .*' build/reliability-tests.log | sed 's/^FIGURE //' | tee -a "$report"
    grep -E '^[0-9]+% tests passed|tests failed out of|Skipped' build/reliability-tests.log | tee -a "$report"
  else
    say "test build failed: see build/reliability-build.log"
    failed+=(tests-build)
  fi
fi

if wants tsan; then
  say "== ThreadSanitizer (pure and loopback tests)"
  if cmake --preset tsan >build/tsan-configure.log 2>&1 &&
     cmake --build --preset tsan -j"$jobs_build" >build/tsan-build.log 2>&1; then
    # Reports of the tests and of the simulators they start (which inherit the options) go to
    # files, since a simulator's standard error is removed with its folder.
    rm -rf build/tsan-reports && mkdir -p build/tsan-reports
    TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:log_path=$source_dir/build/tsan-reports/report \
      VELMORA_RELIABILITY=1 ctest --preset tsan >build/tsan-tests.log 2>&1 || failed+=(tsan)
    reports=$(cat build/tsan-reports/* 2>/dev/null | grep -c 'WARNING: ThreadSanitizer')
    say "ThreadSanitizer reports: $reports (in build/tsan-reports/)"
    ((reports == 0)) || failed+=(tsan-races)
    grep -E 'tests passed|tests failed out of' build/tsan-tests.log | tee -a "$report"
  else
    say "tsan build failed: see build/tsan-build.log"
    failed+=(tsan-build)
  fi
fi

if wants page; then
  say "== page with hostile device texts"
  if [[ -d tests/page/node_modules/playwright-core && -x /usr/bin/chromium ]]; then
    # The page's generated files go into build/test: assets/version.js from the configure step,
    # assets/settings-table.js and assets/events.js from velmora-pagegen.
    if cmake --preset test >build/page-configure.log 2>&1 &&
      cmake --build --preset test --target velmora_page_generated >>build/page-configure.log 2>&1; then
      (cd tests/page && VELMORA_BUILD_DIR="$source_dir/build/test" node --test hostile.test.mjs) \
        >build/page-hostile.log 2>&1 || failed+=(page)
    else
      failed+=(page-configure)
    fi
    grep -E '^# (pass|fail)' build/page-hostile.log | tee -a "$report"
  else
    say "skipped: run make deps (Chromium and tests/page/node_modules)"
  fi
fi

say "== report in $report"
if ((${#failed[@]})); then
  say "FAILED: ${failed[*]}"
  exit 1
fi
say "all reliability steps passed"
