#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The wall record through velmoractl against simulated devices in a test namespace (every scan
# and cue stays inside): see wall_record_lab.py. Skips (77) without root, namespaces or FFmpeg.
set -euo pipefail
lab="$VELMORA_SOURCE_DIR/tests/support/netns_lab.sh"
check="$VELMORA_SOURCE_DIR/tests/workflows/wall_record_lab.py"

command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
[[ -x $VELMORA_BUILD_DIR/bin/velmoractl ]] || { echo "velmoractl is not built"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-walls.XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x180:rate=30 -t 1 -pix_fmt yuv420p \
  "$work/source.mp4"

exec "$lab" run --devices 3 --cols 2 --device-args 3 "--group 2" -- \
  python3 "$check" "$work/source.mp4"
