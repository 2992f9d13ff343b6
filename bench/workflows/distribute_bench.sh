#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Distribution of a 1080p clip to a simulated 2 x 2 wall, against its parts done one by one.
#
#   bench/workflows/distribute_bench.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR holds bin/velmoractl and bin/velmora-devsim (default build/bench); SECONDS is the clip
# length (default 30). Needs root (the wall lives in test network namespaces; the scan's
# broadcast never leaves them) and ffmpeg. Prints one line of figures:
#   slice=S  uploads_sequential=U1+U2+U3+U4  longest_upload=M  distribute_total=T  goal=S+1.2*M
# where S, T come from `distribute --json` (slicing, and slicing start to last device checked),
# and the Ui are `velmoractl upload` of the same tiles, one after the other, afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:-$source_dir/build/bench}
length=${2:-30}
build=$(cd "$build" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 77; }
command -v ffmpeg >/dev/null || { echo "needs ffmpeg" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-distribute-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a ${length}-second 1920x1080 clip..." >&2
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t "$length" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/clip.mp4"

# shellcheck disable=SC2016
inner='
  set -euo pipefail
  ctl=$1 work=$2
  "$ctl" distribute "$work/clip.mp4" --group 1 --size 1920x1080 --blend 20 --json \
    < /dev/null > "$work/distribute.jsonl" 2> "$work/ffmpeg.log"
  tail -n 1 "$work/distribute.jsonl" > "$work/summary.json"
  read -r -a devices <<< "$VELMORA_LAB_DEVICES"
  k=0
  for ip in "${devices[@]}"; do
    k=$(( k + 1 ))
    tile=$(ls "$work"/clip_*_组1_0$k.mp4)
    start=$EPOCHREALTIME
    "$ctl" upload "$ip" "$tile" < /dev/null > /dev/null
    echo "$ip $start $EPOCHREALTIME" >> "$work/uploads.txt"
  done
'
echo "distributing to a 2 x 2 lab wall..." >&2
"$source_dir/tests/support/netns_lab.sh" run --devices 4 --cols 2 \
  --devsim "$build/bin/velmora-devsim" -- bash -c "$inner" bench "$build/bin/velmoractl" "$work"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
summary = json.load(open(f"{work}/summary.json"))
if "ok" not in summary:
    sys.exit(f"distribution failed: {summary}")
s = summary["ok"]
uploads = [float(e) - float(b) for _, b, e in (l.split() for l in open(f"{work}/uploads.txt"))]
tiles = {d["ip"]: (d["bytes"], d["seconds"]) for d in s["devices"]}
slice_s, total = s["sliceSeconds"], s["totalSeconds"]
longest = max(uploads)
print("tile bytes: " + ", ".join(str(b) for b, _ in tiles.values()))
print("per-device upload+check inside distribute: " +
      ", ".join(f"{t:.2f}" for _, t in tiles.values()))
print(f"slice={slice_s:.2f}  uploads_sequential={'+'.join(f'{u:.2f}' for u in uploads)}"
      f"={sum(uploads):.2f}  longest_upload={longest:.2f}")
print(f"distribute_total={total:.2f}  sequential_baseline={slice_s + sum(uploads):.2f}"
      f"  goal(slice+1.2*longest)={slice_s + 1.2 * longest:.2f}"
      f"  {'MET' if total <= slice_s + 1.2 * longest else 'MISSED'}")
print(f"scan before it: {s['scanSeconds']:.2f}")
PY
