#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl's device subcommands inside a three-device namespace lab: `scan` lists the
# simulated devices (table and --json), `play` reaches every device, `send`, `files`, `delete`
# and `config` talk to one of them; a wrong request exits 2, an unreachable device 1, naming it.
# Skips (77) without root or network namespaces.
set -euo pipefail
lab="$VELMORA_SOURCE_DIR/tests/support/netns_lab.sh"
ctl="$VELMORA_BUILD_DIR/bin/velmoractl"

# shellcheck disable=SC2016
exec "$lab" run --devices 3 --cols 3 --device-args 2 "--master --group 7 --blend 12" -- bash -c '
  set -euo pipefail
  ctl=$1
  fail() { echo "FAIL: $*" >&2; exit 1; }
  read -r d1 d2 d3 <<<"$VELMORA_LAB_DEVICES"

  # In a pipe: one record per line, tab-separated, no header and no count.
  table=$("$ctl" scan)
  echo "$table"
  for ip in $d1 $d2 $d3; do grep -q "^$ip	" <<<"$table" || fail "scan lines miss $ip"; done
  grep -Eq "^$d2	7	1	2	yes	12%	" <<<"$table" || fail "device 2 line wrong"
  [[ $(wc -l <<<"$table") == 3 ]] || fail "scan in a pipe prints more than its records"
  # On a terminal: the table, its header and the count.
  table=$(script -qec "$ctl scan" /dev/null | tr -d "\r")
  echo "$table"
  grep -Eq "^IP +GROUP +ROW +COL +MASTER +BLEND +GAMMA$" <<<"$table" || fail "no table header"
  grep -Eq "^$d2 +7 +1 +2 +yes +12% +" <<<"$table" || fail "device 2 row wrong"
  grep -q "^3 devices$" <<<"$table" || fail "no device count"

  json=$("$ctl" scan --json)
  [[ $(jq length <<<"$json") == 3 ]] || fail "scan --json: $json"
  [[ $(jq -r "map(select(.isMaster)) | .[0].ip" <<<"$json") == "$d2" ]] || fail "master not $d2"
  [[ $(jq -c ".[0] | keys_unsorted" <<<"$json") == "[\"ip\",\"group\",\"row\",\"col\",\"isMaster\",\"blendPct\",\"gamma\"]" ]] ||
    fail "field order: $json"

  [[ $("$ctl" play) == "Broadcast PLAY to every device (prefix GLOBAL): 广播指令已发送" ]] || fail "play"
  for k in 1 2 3; do
    log=$VELMORA_LAB_DIR/dev$k/events.jsonl
    for _ in $(seq 100); do grep -qF "{\\\"cmd\\\":\\\"PLAY\\\",\\\"prefix\\\":\\\"GLOBAL\\\"}" "$log" && break; sleep 0.05; done
    grep -qF "{\\\"cmd\\\":\\\"PLAY\\\",\\\"prefix\\\":\\\"GLOBAL\\\"}" "$log" || fail "device $k missed PLAY"
  done

  printf "abc" > "$VELMORA_LAB_DIR/dev1/storage/clip one.mp4"
  files=$("$ctl" files "$d1")
  echo "$files"
  [[ $files == "clip one.mp4	3	0.00 MiB" ]] || fail "files line"
  files=$(script -qec "$ctl files $d1" /dev/null | tr -d "\r")
  grep -Eq "^NAME +SIZE +MIB$" <<<"$files" || fail "files header"
  grep -Eq "^clip one\.mp4 +3 +0\.00 MiB$" <<<"$files" || fail "files table"
  [[ $("$ctl" delete "$d1" "clip one.mp4") == "Asked $d1 to delete clip one.mp4: 指令发送成功" ]] || fail "delete"
  for _ in $(seq 100); do [[ -e "$VELMORA_LAB_DIR/dev1/storage/clip one.mp4" ]] || break; sleep 0.05; done
  [[ ! -e "$VELMORA_LAB_DIR/dev1/storage/clip one.mp4" ]] || fail "file not deleted"
  [[ -z $("$ctl" files "$d1") ]] || fail "files after delete, in a pipe"
  [[ $(script -qec "$ctl files $d1" /dev/null | tr -d "\r") == "No files on $d1." ]] || fail "files after delete"

  config="{\"matrix_rows\":2,\"matrix_cols\":3,\"self_row\":1,\"self_col\":2,\"blend_percentage\":20,\"enable_feather\":true,\"show_red_zone\":false,\"color_r\":1,\"color_g\":1,\"color_b\":1,\"brightness\":1,\"gamma\":2.2,\"group_id\":1,\"play_mode\":0,\"startup_mode\":0,\"auto_start\":false}"
  [[ $("$ctl" config "$d3" - <<<"$config") == "Sent the configuration of standard input to $d3: 指令发送成功" ]] || fail "config"
  for _ in $(seq 100); do grep -q SET_CONFIG "$VELMORA_LAB_DIR/dev3/events.jsonl" && break; sleep 0.05; done
  grep -qF "\"gamma\\\":2.200000047683716" "$VELMORA_LAB_DIR/dev3/events.jsonl" || fail "SET_CONFIG not received"

  status=0
  err=$("$ctl" config "$d3" - <<<"{\"matrix_rows\":2}" 2>&1 >/dev/null) || status=$?
  [[ $status == 2 && $err == "velmoractl config: standard input: invalid args \`config\` for command \`send_device_config\`: missing field \`matrix_cols\`" ]] ||
    fail "config error: $status $err"
  status=0
  err=$("$ctl" send localhost "{\"cmd\":\"PLAY\"}" 2>&1 >/dev/null) || status=$?
  [[ $status == 2 && $err == "velmoractl send: IP 格式错误：localhost" ]] || fail "send error: $status $err"
  status=0
  err=$("$ctl" query 10.77.0.250 "{\"cmd\":\"LIST_FILES\"}" 2>&1 >/dev/null) || status=$?
  [[ $status == 1 && $err == "velmoractl query: 10.77.0.250: 无法连接目标设备："* ]] || fail "query error: $status $err"
  status=0
  err=$("$ctl" send "$d1" "{\"cmd\":\"SET_GAMA\",\"gamma\":2.2}" 2>&1 >/dev/null) || status=$?
  [[ $status == 2 && $err == *SET_GAMMA* ]] || fail "send of an unknown command: $status $err"
  ! grep -q SET_GAMA "$VELMORA_LAB_DIR/dev1/events.jsonl" || fail "an unknown command reached the device"
  echo "velmoractl lab ok"
' lab-test "$ctl"
