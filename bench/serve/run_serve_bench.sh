#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl serve figures in one namespace lab of DEVICES simulators (root):
#   run_serve_bench.sh [DEVICES] [MESSAGES] [RATE_HZ] [RTT_COUNT]
# 1. MESSAGES /velmora/play at RATE_HZ: broadcasts lost (every device should log every one) and
#    the service's latency from OSC arrival to the broadcast leaving (kernel time stamps);
# 2. send_tcp_command to device 1 over HTTP vs in process, RTT_COUNT times each, interleaved.
set -euo pipefail
devices=${1:-20} messages=${2:-1000} rate=${3:-1000} rtt=${4:-2000}
: "${VELMORA_BUILD_DIR:?set VELMORA_BUILD_DIR to the build folder}"
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../tests/support/netns_lab.sh" run --devsim "$VELMORA_BUILD_DIR/bin/velmora-devsim" \
  --devices "$devices" --cols 5 -- bash -c '
  set -euo pipefail
  build=$1 devices=$2 messages=$3 rate=$4 rtt=$5
  work=$(mktemp -d)
  "$build/bin/velmoractl" serve --http 127.0.0.1:9870 --osc 127.0.0.1:9871 --token-file "$work/token" 2>"$work/serve.log" &
  serve=$!
  for _ in $(seq 200); do grep -q "osc listening" "$work/serve.log" 2>/dev/null && break; sleep 0.05; done
  "$build/bin/velmora-serve-bench" osc-play "$messages" "$rate" 9871
  sleep 2
  lost=0
  for k in $(seq "$devices"); do
    got=$(grep -c "\"line\":\"{\\\\\"cmd\\\\\":\\\\\"PLAY\\\\\",\\\\\"prefix\\\\\":\\\\\"P#" "$VELMORA_LAB_DIR/dev$k/events.jsonl" || true)
    lost=$((lost + messages - got))
  done
  echo "broadcasts lost over $devices devices: $lost of $((devices * messages))"
  read -r first _ <<<"$VELMORA_LAB_DEVICES"
  "$build/bin/velmora-serve-bench" http-rtt "$rtt" "$first" 9870 "$work/token"
  kill -TERM "$serve"; wait "$serve" || true
  grep -c "^velmoractl serve: osc " "$work/serve.log" | sed "s/^/osc log lines: /"
  rm -rf "$work"
' serve-bench "$VELMORA_BUILD_DIR" "$devices" "$messages" "$rate" "$rtt"
