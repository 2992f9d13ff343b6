#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long a BLACKOUT takes over HTTP while HUNG queries wait on a device that never answers
# (root; a namespace lab of two devices, device 1 silent):
#   run_cue_bench.sh [HUNG] [CUES]
# Prints curl's total time of CUES broadcast_global_command requests, first with nothing else
# running, then with HUNG send_tcp_query requests held by the silent device (each waits out its
# 3 s receive time; more are sent as they end, so the hang lasts the whole run).
set -euo pipefail
hung=${1:-24} cues=${2:-20}
: "${VELMORA_BUILD_DIR:?set VELMORA_BUILD_DIR to the build folder}"
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../tests/support/netns_lab.sh" run --devsim "$VELMORA_BUILD_DIR/bin/velmora-devsim" \
  --devices 2 --device-args 1 "--query-mode none" -- bash -c '
  set -euo pipefail
  build=$1 hung=$2 cues=$3
  work=$(mktemp -d)
  "$build/bin/velmoractl" serve --http 127.0.0.1:9870 --token-file "$work/token" 2>"$work/serve.log" &
  serve=$!
  for _ in $(seq 200); do grep -q "http listening" "$work/serve.log" 2>/dev/null && break; sleep 0.05; done
  auth="Authorization: Bearer $(cat "$work/token")"
  read -r silent _ <<<"$VELMORA_LAB_DEVICES"
  cue() {  # cue LABEL: CUES blackouts, one at a time, and their median and worst in ms
    for i in $(seq "$cues"); do
      curl -sS -o /dev/null -w "%{time_total}\n" -H "$auth" -d "{\"cmd\":\"BLACKOUT\",\"prefix\":\"B$i\"}" \
        http://127.0.0.1:9870/api/v1/commands/broadcast_global_command
      sleep 0.05
    done | sort -n | awk -v label="$1" "{ t[NR] = \$1 * 1000 } END { printf \"%s: %d cues, median %.1f ms, worst %.1f ms\n\", label, NR, t[int((NR + 1) / 2)], t[NR] }"
  }
  cue "no other requests"
  query="{\"ip\":\"$silent\",\"cmdJson\":\"{\\\"cmd\\\":\\\"LIST_FILES\\\"}\"}"
  for i in $(seq "$hung"); do
    (while [ ! -e "$work/stop" ]; do
       curl -sS -o /dev/null -m 60 -H "$auth" -d "$query" http://127.0.0.1:9870/api/v1/commands/send_tcp_query || true
     done) &
  done
  sleep 1
  cue "$hung queries hung on $silent"
  touch "$work/stop"
  kill -TERM "$serve"; wait "$serve" || true
  wait
  rm -rf "$work"
' _ "$VELMORA_BUILD_DIR" "$hung" "$cues"
