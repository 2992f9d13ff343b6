#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window's distribution: distribute_video, the command the page's "🚀 切割并分发到墙" invokes,
# run through the same command table by `velmoractl invoke`, on a simulated 2 x 2 wall, against
# its parts done one by one.
#
#   bench/workflows/distribute_command_bench.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR holds bin/velmoractl and bin/velmora-devsim (default build/bench); SECONDS is the clip
# length (default 10). Needs root (the wall lives in test network namespaces; the scan's
# broadcast never leaves them) and ffmpeg. Each event line is stamped as it arrives; slicing runs
# from the first slice-progress event to the last, the wall is complete at the last device's
# "done" event. Prints:
#   slice=S  longest_upload=M  wall_complete=T  goal=S+1.2*M  MET|MISSED
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:-$source_dir/build/bench}
length=${2:-10}
build=$(cd "$build" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 77; }
command -v ffmpeg >/dev/null || { echo "needs ffmpeg" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-distribute-command-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a ${length}-second 1920x1080 clip..." >&2
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t "$length" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/clip.mp4"

# shellcheck disable=SC2016
inner='
  set -euo pipefail
  ctl=$1 work=$2
  args="{\"jobId\":\"bench\",\"inputPath\":\"$work/clip.mp4\",\"group\":1,\"prefix\":\"\",\"outWidth\":1920,\"outHeight\":1080,\"blendPct\":20}"
  python3 -c "
import subprocess, sys, time
ctl, args, out = sys.argv[1:]
with open(out, \"w\") as f:
    p = subprocess.Popen([ctl, \"invoke\", \"distribute_video\", args], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
    for line in p.stdout:
        f.write(\"%.6f %s\" % (time.monotonic(), line))
    sys.exit(p.wait())
" "$ctl" "$args" "$work/events.txt"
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
echo "distributing to a 2 x 2 lab wall with distribute_video..." >&2
"$source_dir/tests/support/netns_lab.sh" run --devices 4 --cols 2 \
  --devsim "$build/bin/velmora-devsim" -- bash -c "$inner" bench "$build/bin/velmoractl" "$work"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
events = []
for line in open(f"{work}/events.txt", encoding="utf-8"):
    stamp, text = line.split(" ", 1)
    events.append((float(stamp), json.loads(text)))
final = events[-1][1]
if "ok" not in final:
    sys.exit(f"distribution failed: {final}")
slices = [t for t, e in events if e.get("event") == "slice-progress"]
done = [t for t, e in events
        if e.get("event") == "distribute-progress" and e["payload"]["stage"] == "done"]
per_device = {}
for t, e in events:
    if e.get("event") == "distribute-progress":
        per_device[e["payload"]["ip"]] = per_device.get(e["payload"]["ip"], 0) + 1
uploads = [float(e) - float(b) for _, b, e in (l.split() for l in open(f"{work}/uploads.txt"))]
slice_s = slices[-1] - slices[0]
complete = max(done) - slices[0]
longest = max(uploads)
goal = slice_s + 1.2 * longest
print("tile bytes: " + ", ".join(str(d["bytes"]) for d in final["ok"]))
print("distribute-progress events per device: " + ", ".join(str(n) for n in per_device.values()))
print(f"slice={slice_s:.2f}  uploads_sequential={'+'.join(f'{u:.2f}' for u in uploads)}"
      f"={sum(uploads):.2f}  longest_upload={longest:.2f}")
print(f"wall_complete={complete:.2f}  goal(slice+1.2*longest)={goal:.2f}"
      f"  {'MET' if complete <= goal else 'MISSED'}")
PY
