#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl serve's memory with large job values and a backlog of large events (root):
#   run_memory_bench.sh [JOBS] [APPLIES]
# In a network namespace of its own (nothing leaves the machine; a 1 MB "address" is never
# resolved outside it):
# 1. JOBS video_preview jobs at width 1920 on a generated clip: the service's peak memory, the
#    size and time of GET /api/v1/jobs and of one job read by its id, and the worst
#    GET /api/v1/health while the lists are read;
# 2. APPLIES dry-run apply_snapshot calls whose device address is 1,000,000 characters: the
#    service's peak memory, and a client reconnecting with Last-Event-ID: 0 (bytes, events and
#    whether a reset came first).
set -euo pipefail
jobs=${1:-100} applies=${2:-200}
: "${VELMORA_BUILD_DIR:?set VELMORA_BUILD_DIR to the build folder}"
[ "$(id -u)" = 0 ] || { echo "needs root (a network namespace of its own)"; exit 2; }
exec unshare --net bash -c '
  set -euo pipefail
  build=$1 jobs=$2 applies=$3
  ip link set lo up
  work=$(mktemp -d)
  trap "kill \$serve 2>/dev/null; rm -rf $work" EXIT
  ffmpeg -loglevel error -f lavfi -i "nullsrc=s=1920x1080,geq=random(1)*255:128:128" -t 1 -r 5 \
    -pix_fmt yuv420p "$work/noise.mp4"
  XDG_DATA_HOME=$work/data "$build/bin/velmoractl" serve --http 127.0.0.1:9870 --osc off \
    --token-file "$work/token" 2>"$work/serve.log" &
  serve=$!
  for _ in $(seq 200); do grep -q "http listening" "$work/serve.log" 2>/dev/null && break; sleep 0.05; done
  base=http://127.0.0.1:9870/api/v1
  auth="Authorization: Bearer $(cat "$work/token")"
  peak() { awk "/VmHWM/ {printf \"%.0f MB\", \$2 / 1024}" /proc/$serve/status; }
  now() { date +%s%N; }
  ms() { echo $(( ($(now) - $1) / 1000000 )); }

  echo "== $jobs video_preview jobs at width 1920"
  for n in $(seq "$jobs"); do
    curl -sS -o /dev/null -H "$auth" -d "{\"path\":\"$work/noise.mp4\",\"width\":1920}" "$base/jobs/video_preview"
  done
  for _ in $(seq 1200); do
    running=$(curl -sS -H "$auth" "$base/jobs" | python3 -c "import json,sys; print(sum(j[\"state\"]==\"running\" for j in json.load(sys.stdin)))")
    [ "$running" = 0 ] && break
    sleep 0.25
  done
  echo "peak after the jobs: $(peak)"
  worst=0
  ( for _ in $(seq 40); do t=$(now); curl -sS -o /dev/null "$base/health"; echo $(ms $t); sleep 0.02; done ) > "$work/health" &
  health=$!
  for _ in 1 2 3 4 5; do
    t=$(now); bytes=$(curl -sS -H "$auth" "$base/jobs" | wc -c); took=$(ms $t)
  done
  wait $health
  worst=$(sort -n "$work/health" | tail -1)
  echo "GET /api/v1/jobs: $bytes bytes in $took ms; worst /health meanwhile: $worst ms"
  if [ "$jobs" -gt 0 ]; then
    id=$(curl -sS -H "$auth" "$base/jobs" | python3 -c "import json,sys; print(json.load(sys.stdin)[-1][\"id\"])")
    t=$(now); one=$(curl -sS -H "$auth" "$base/jobs/$id" | wc -c)
    echo "GET /api/v1/jobs/$id: $one bytes in $(ms $t) ms"
  fi
  held=$(curl -sS -H "$auth" "$base/jobs" | python3 -c "import json,sys; print(sum(\"value\" in j or (\"valueBytes\" in j and not j.get(\"valueGone\")) for j in json.load(sys.stdin)))")
  echo "values still held: $held of $jobs; peak: $(peak)"

  echo "== $applies dry-run applies with a 1,000,000-character device address"
  python3 - "$work/apply.json" <<PY
import json, sys
snapshot = {"version": "1.0", "timestamp": "2024-05-01T08:30:15+00:00", "group_id": 1,
            "matrix_rows": 1, "matrix_cols": 1,
            "devices": [{"ip": "9" * 1000000, "row": 0, "col": 0, "blend_pct": 15,
                         "enable_feather": True, "show_red_zone": False, "color_r": 1.0,
                         "color_g": 1.0, "color_b": 1.0, "brightness": 1.0, "gamma": 1.8}]}
json.dump({"snapshot": snapshot, "dryRun": True}, open(sys.argv[1], "w"))
PY
  for n in $(seq "$applies"); do
    curl -sS -o /dev/null -H "$auth" --data-binary "@$work/apply.json" "$base/commands/apply_snapshot"
  done
  echo "peak after the applies: $(peak)"
  t=$(now)
  timeout 60 curl -sS -N -H "$auth" -H "Last-Event-ID: 0" "$base/events" > "$work/replay" 2>/dev/null &
  reader=$!
  last=-1
  while sleep 0.5; do
    size=$(stat -c %s "$work/replay")
    [ "$size" = "$last" ] && break
    last=$size
  done
  took=$(( $(ms $t) - 500 ))
  kill $reader 2>/dev/null || true
  events=$(grep -c "^event: apply-progress" "$work/replay" || true)
  first=$(grep -m1 "^event: " "$work/replay" || true)
  echo "replay from Last-Event-ID 0: $(stat -c %s "$work/replay") bytes, $events events in about $took ms; first: $first"
  echo "peak at the end: $(peak)"
  kill -TERM $serve; wait $serve || true
' bench "$VELMORA_BUILD_DIR" "$jobs" "$applies"
