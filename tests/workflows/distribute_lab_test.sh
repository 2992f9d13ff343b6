#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs distribute_lab_test (the workflows library's distribute job) inside a namespace lab of nine
# simulated devices; the layout and faults are described at the top of distribute_lab_test.cpp.
# Skips (77) without root, network namespaces or FFmpeg.
set -euo pipefail
binary=$1
command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg is not installed"; exit 77; }
exec "$VELMORA_SOURCE_DIR/tests/support/netns_lab.sh" run --devices 9 --cols 2 \
  --device-args 5 "--group 2" \
  --device-args 7 "--upload-stall-after 4000" \
  --device-args 8 "--delay-query 1500" \
  --device-args 9 "--upload-close-at data:1000" \
  -- "$binary"
