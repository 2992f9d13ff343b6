#!/usr/bin/env bash
# A distribution to a 4 x 4 wall of simulated devices behind shaped links: how long the cut takes,
# how long after it the last device has its tile, and how many tiles were cut and sent at once.
#
#   bench/workflows/wall16_bench.sh [BUILD_DIR] [SECONDS] [RATE] [CUT_JOBS]
#
# BUILD_DIR holds bin/velmoractl and bin/velmora-devsim (default build/bench); SECONDS the clip
# length (default 20); RATE each device link's rate towards the device, a tc tbf on the console's
# end of the link (netem's rate needs a module this kernel may lack; default 100mbit); CUT_JOBS
# velmoractl distribute's --cut-jobs (default auto). Needs root (the lab's namespaces keep the
# scan's broadcast inside) and ffmpeg. Prints the plan line and the figures from the summary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build/bench}" && pwd)
length=${2:-20}
rate=${3:-100mbit}
cut_jobs=${4:-auto}
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 77; }
command -v ffmpeg >/dev/null || { echo "needs ffmpeg" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wall16-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t "$length" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/clip.mp4"
echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), clip ${length} s, links $rate, --cut-jobs $cut_jobs"

# shellcheck disable=SC2016
inner='set -e
  for k in $(seq 16); do tc qdisc add dev "v$k" root tbf rate "$4" burst 256kb latency 200ms; done
  "$1" distribute "$2/clip.mp4" --group 1 --size 1920x1080 --blend 20 --cut-jobs "$3" --json \
    < /dev/null > "$2/distribute.jsonl" 2> "$2/ffmpeg.log"'
"$source_dir/tests/support/netns_lab.sh" run --devices 16 --cols 4 \
  --devsim "$build/bin/velmora-devsim" -- bash -c "$inner" bench "$build/bin/velmoractl" "$work" \
  "$cut_jobs" "$rate"

python3 - "$work/distribute.jsonl" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
plan = next(l for l in lines if l.get("event") == "plan")
end = lines[-1]
if "ok" not in end:
    sys.exit(f"distribution failed: {end}")
s = end["ok"]
print(f"plan: {plan['cutPlan']}; {plan['frameRate']} fps; {plan['parallel']} devices at once")
slowest = max(d["seconds"] for d in s["devices"])
print(f"slice={s['sliceSeconds']:.2f}  total={s['totalSeconds']:.2f}  "
      f"after the cut={s['totalSeconds'] - s['sliceSeconds']:.2f}  "
      f"slowest upload+check={slowest:.2f}  devices={len(s['devices'])}")
PY
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
