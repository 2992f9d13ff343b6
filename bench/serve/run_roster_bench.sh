#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The device watch against a peer answering every scan from REPLIES new loopback addresses, for
# SECONDS (root; a loopback lab, so the broadcasts stay in its namespace):
#   run_roster_bench.sh [REPLIES] [SECONDS] [INTERVAL]
# Prints the scans answered, the devices GET /api/v1/devices lists, the slowest /health answer
# (the longest main-loop stall) and the service's log lines.
set -euo pipefail
replies=${1:-10000} seconds=${2:-40} interval=${3:-2}
: "${VELMORA_BUILD_DIR:?set VELMORA_BUILD_DIR to the build folder}"
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../tests/support/netns_lab.sh" run --loopback --devsim "$VELMORA_BUILD_DIR/bin/velmora-devsim" \
  --devices 1 -- bash -c '
  set -euo pipefail
  build=$1 here=$2 replies=$3 seconds=$4 interval=$5
  work=$(mktemp -d)
  XDG_DATA_HOME="$work/data" "$build/bin/velmoractl" serve --http 127.0.0.1:9870 --token-file "$work/token" \
    --watch-interval "$interval" 2>"$work/serve.log" &
  serve=$!
  for _ in $(seq 200); do grep -q "http listening" "$work/serve.log" 2>/dev/null && break; sleep 0.05; done
  python3 "$here/roster_flood.py" --replies "$replies" --seconds "$seconds" --token-file "$work/token" \
    --log "$work/serve.log"
  kill -TERM "$serve"; wait "$serve" || true
  rm -rf "$work"
' _ "$VELMORA_BUILD_DIR" "$here" "$replies" "$seconds" "$interval"
