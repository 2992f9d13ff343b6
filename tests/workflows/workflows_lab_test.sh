#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl's wall workflows against simulated devices in test namespaces, with the real FFmpeg.
# Two labs, each a console namespace with its own bridge (every broadcast stays inside):
#   wall: a 2 x 2 wall of group 1 plus a device of group 2 - refusals before cutting, a full
#         distribution checked by digest, watch, snapshot save/list/show/apply, and the
#         list_snapshots / import_snapshot / apply_snapshot commands through velmoractl invoke;
#   kill: a 2 x 2 wall whose device 3 (a simulator process of the test's own) stops reading
#         mid-upload and is then killed - reported while the other three finish.
# Skips (77) without root, network namespaces or FFmpeg.
set -euo pipefail
lab="$VELMORA_SOURCE_DIR/tests/support/netns_lab.sh"
check="$VELMORA_SOURCE_DIR/tests/workflows/workflows_lab.py"

command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
[[ -x $VELMORA_BUILD_DIR/bin/velmoractl ]] || { echo "velmoractl is not built"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-workflows.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A short clip, made once for both labs.
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x180:rate=30 -t 1 -pix_fmt yuv420p \
  "$work/source.mp4"

status=0
"$lab" run --devices 5 --cols 2 --device-args 5 "--group 2" -- \
  python3 "$check" wall "$work/source.mp4" || status=$?
[[ $status -eq 0 ]] || exit "$status"
# Device 3 of this lab moves to other ports; the test runs its own simulator in its place.
exec "$lab" run --devices 4 --cols 2 --device-args 3 "--udp-port 9998 --tcp-port 9998 --upload-port 9999" -- \
  python3 "$check" kill "$work/source.mp4"
