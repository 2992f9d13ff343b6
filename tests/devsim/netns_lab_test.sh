#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two labs of three devices each. Bridge lab: one broadcast probe from the console namespace is
# answered by three distinct addresses, a global command reaches every device, and the
# black-hole address never answers a TCP connect. Loopback lab: devices sharing one loopback
# each get the broadcast and answer from their own 127.0.0.x. Skips (77) without root or
# network namespaces.
set -euo pipefail
lab="$VELMORA_SOURCE_DIR/tests/support/netns_lab.sh"
probe="$VELMORA_BUILD_DIR/bin/velmora-lab-probe"

# shellcheck disable=SC2016
check='
  set -euo pipefail
  probe=$1
  replies=$("$probe" --window-ms 1500)
  echo "$replies"
  sources=$(cut -f1 <<<"$replies" | sort -u | tr "\n" " ")
  expected=$(tr " " "\n" <<<"$VELMORA_LAB_DEVICES" | sort -u | tr "\n" " ")
  [[ $sources == "$expected" ]] || { echo "sources [$sources], expected [$expected]"; exit 1; }
  second=$(cut -d" " -f2 <<<"$VELMORA_LAB_DEVICES")
  grep -q "^$second.*\"group\":7,.*\"isMaster\":true" <<<"$replies" || { echo "device 2 state missing"; exit 1; }

  "$probe" --payload "{\"cmd\":\"PLAY\",\"prefix\":\"GLOBAL\"}" --window-ms 300 > /dev/null
  for k in 1 2 3; do
    log=$VELMORA_LAB_DIR/dev$k/events.jsonl
    for _ in $(seq 100); do grep -q "\"playback playing\"" "$log" && break; sleep 0.05; done
    grep -q "\"result\":\"global\"" "$log" || { echo "device $k missed the global command"; cat "$log"; exit 1; }
  done

  if [[ -n $VELMORA_LAB_BLACKHOLE ]]; then
    status=0
    timeout 2 bash -c "exec 3<>/dev/tcp/$VELMORA_LAB_BLACKHOLE/8888" 2>/dev/null || status=$?
    [[ $status -eq 124 ]] || { echo "black hole answered (status $status)"; exit 1; }
  fi
  echo "lab ok"
'

status=0
"$lab" run --devices 3 --device-args 2 "--master --group 7" -- bash -c "$check" bridge-lab "$probe" || status=$?
[[ $status -eq 0 ]] || exit "$status"
exec "$lab" run --loopback --devices 3 --device-args 2 "--master --group 7" -- bash -c "$check" loopback-lab "$probe"
