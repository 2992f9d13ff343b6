#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Scans a namespace lab of N simulated devices (default 200) five times with the console's own
# scan and prints devices found and scan wall time per run. Needs root; run on a Release build:
#   VELMORA_BUILD_DIR=build/release bench/devices/run_scan_bench.sh [DEVICES] [RUNS] [RCVBUF]
# RCVBUF: receive buffer to ask for (default the console's 4 MiB; 0 = the kernel's default).
set -euo pipefail
devices=${1:-200}
runs=${2:-5}
rcvbuf=${3:-4194304}
here=$(cd "$(dirname "$0")" && pwd)
build=${VELMORA_BUILD_DIR:?set VELMORA_BUILD_DIR to the build folder}
exec "$here/../../tests/support/netns_lab.sh" run --devices "$devices" --cols 20 --ready-timeout 180 \
  --devsim "$build/bin/velmora-devsim" -- "$build/bin/velmora-scan-bench" --runs "$runs" --expect "$devices" --rcvbuf "$rcvbuf"
