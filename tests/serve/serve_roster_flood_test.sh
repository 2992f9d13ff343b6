#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The device watch against a peer answering every scan from 3,000 new addresses (a loopback lab:
# the scans' broadcasts stay in its namespace): the list stops at its bound, keeps the device that
# answers every scan, says once that it is full, and names only a few devices a scan in its log.
# The wall record, which notes every scan, stops at the same bound.
set -uo pipefail
: "${VELMORA_BUILD_DIR:?}"
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../support/netns_lab.sh" run --loopback --devsim "$VELMORA_BUILD_DIR/bin/velmora-devsim" \
  --devices 1 -- bash -c '
  set -uo pipefail
  source "$1/serve_lib.sh"
  python3 "$1/../support/discovery_flood.py" 3000 > "$work/flood.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/flood.out" 2>/dev/null && break; sleep 0.05; done
  start_serve --http 127.0.0.1:9870 --token-file "$work/token" --watch-interval 1 || exit 1
  # Three scans of 3,000 new devices fill the 4,096 places; a fourth forgets the longest gone.
  for _ in $(seq 600); do
    [ "$(grep -c "^answered probe" "$work/flood.out")" -ge 4 ] && \
      [ "$(grep -c "device watch: .* more devices online" "$work/serve.log")" -ge 4 ] && break
    sleep 0.1
  done
  scans_noted=$(grep -c "device watch: .* more devices online" "$work/serve.log")
  listed=$(curl -sS -H "Authorization: Bearer $(cat "$work/token")" http://127.0.0.1:9870/api/v1/devices)
  count=$(jq length <<<"$listed")
  check "the list stops at its bound (4096): $count" "$([ "$count" = 4096 ]; echo $?)"
  check "the device answering every scan stays listed" \
    "$(jq -e "map(.ip) | index(\"127.0.0.11\") != null" <<<"$listed" >/dev/null; echo $?)"
  # The watch scans itself, and the wall record notes its scans as every scan.
  noted=$(curl -sS -H "Authorization: Bearer $(cat "$work/token")" -d "{\"ip\":\"127.0.0.11\"}" \
    http://127.0.0.1:9870/api/v1/commands/wall_record)
  check "the wall record notes the watch'"'"'s scans" "$(jq -e ".ok.lastScan != null" <<<"$noted" >/dev/null; echo $?)" "$noted"
  # The record the scans are noted in stops at the same bound, and says so once.
  record=$(find "$work/data" -name walls.json | head -1)
  kept=$(jq ".devices | length" "$record" 2>/dev/null)
  check "the wall record stops at the bound (4096) after $scans_noted flooded scans: $kept" \
    "$([ "$kept" = 4096 ]; echo $?)"
  check "the record keeps the device answering every scan" \
    "$(jq -e "[.devices[].ip] | index(\"127.0.0.11\") != null" "$record" >/dev/null; echo $?)"
  record_full=$(grep -c "墙面记录已满（4096 台设备）" "$work/serve.log")
  check "a full record is told once: $record_full" "$([ "$record_full" = 1 ]; echo $?)"
  full=$(grep -c "device watch: the device list is full (4096 devices)" "$work/serve.log")
  check "full is logged once: $full" "$([ "$full" = 1 ]; echo $?)"
  # Each scan names at most 32 devices that came online, then counts the rest in one line.
  named=$(grep -c "device watch: 127\.[0-9.]* online" "$work/serve.log")
  summaries=$(grep -c "device watch: [0-9]* more devices online" "$work/serve.log")
  scans=$(grep -c "^answered probe" "$work/flood.out")
  check "at most 32 named a scan: $named named in $scans scans" \
    "$([ "$named" -le $((32 * scans + 1)) ] && [ "$named" -ge 32 ]; echo $?)"
  check "the rest counted in one line a scan: $summaries" "$([ "$summaries" -ge 3 ] && [ "$summaries" -le "$scans" ]; echo $?)"
  lines=$(wc -l < "$work/serve.log")
  # 32 online, 32 offline and two counts a scan at most, against thousands before.
  check "the log stays short: $lines lines" "$([ "$lines" -lt $((70 * scans + 20)) ]; echo $?)"
  finish
' _ "$here"
