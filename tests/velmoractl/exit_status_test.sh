#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl's exit statuses follow the failure's kind (2 invalid_argument, 1 otherwise), its own
# subcommands name their target, and `send` refuses a command no device knows before sending.
# Only loopback: the one address used has no listener, so a send that is not refused meets a
# refused connection.
set -u
ctl="$VELMORA_BUILD_DIR/bin/velmoractl"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
failures=0
checks=0
nobody="127.$((100 + RANDOM % 100)).$((RANDOM % 256)).$((2 + RANDOM % 250))"

# run ARGS...: sets status, out and err.
run() {
  "$ctl" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
expect() {  # expect NAME STATUS STDERR-PATTERN (a shell pattern)
  checks=$((checks + 1))
  # shellcheck disable=SC2053
  if [ "$status" = "$2" ] && [[ $err == $3 ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected status $2 and stderr [$3], got $status and [$err] (stdout [$out])"
    failures=$((failures + 1))
  fi
}

# The friendly subcommands: their own texts, naming the target.
run send localhost '{"cmd":"SET_GAMMA","gamma":2.2}'
expect "send: malformed address" 2 "velmoractl send: IP 格式错误：localhost"
run files 1.2.3 ; expect "files: malformed address" 2 "velmoractl files: IP 格式错误：1.2.3"
run delete ' 10.0.0.1' a.mp4 ; expect "delete: malformed address" 2 "velmoractl delete: IP 格式错误： 10.0.0.1"
run config 10.0.0.1:8888 - </dev/null ; expect "config: malformed address" 2 "velmoractl config: IP 格式错误：10.0.0.1:8888"
run send "$nobody" '{"cmd":"SET_GAMA","gamma":2.2}'
expect "send: unknown command names the closest" 2 "velmoractl send: $nobody: 未知的设备指令：SET_GAMA，最接近的已知指令是 SET_GAMMA*--raw*"
run query "$nobody" '{"cmd":"list_file"}'
expect "query: unknown command names the closest" 2 "velmoractl query: $nobody: *最接近的已知指令是 LIST_FILES*"
run send "$nobody" 'PLAY'
expect "send: not a JSON command" 2 "velmoractl send: $nobody: 不是设备指令：*"
run send "$nobody" '{"cmd":"SET_GAMMA","gamma":2.2}'
expect "send: unreachable device named" 1 "velmoractl send: $nobody: 无法连接目标设备：Connection refused (os error 111)"
run send --raw "$nobody" '{"cmd":"SET_GAMA","gamma":2.2}'
expect "send --raw: sent unchecked" 1 "velmoractl send: $nobody: 无法连接目标设备：Connection refused (os error 111)"
run files "$nobody"
expect "files: unreachable device named" 1 "velmoractl files: $nobody: 无法连接目标设备：Connection refused (os error 111)"
run upload "$nobody" /nonexistent/clip.mp4
expect "upload: a missing file names the file and the device" 1 "velmoractl upload: /nonexistent/clip.mp4 to $nobody: 无法打开文件：No such file or directory (os error 2)"

# invoke keeps the commands' texts; only the status follows the kind.
run invoke send_tcp_command '{"ip":"localhost","cmdJson":"{}"}'
expect "invoke: malformed address" 2 ""
[ "$out" = '{"error":"IP 格式错误"}' ] || { echo "FAIL invoke text: $out"; failures=$((failures + 1)); }
run invoke send_tcp_command "{\"ip\":\"$nobody\",\"cmdJson\":\"{}\"}"
expect "invoke: unreachable" 1 ""
[ "$out" = '{"error":"连接超时：Connection refused (os error 111)"}' ] || { echo "FAIL invoke text: $out"; failures=$((failures + 1)); }
run invoke cancel_job '{"jobId":"none"}'
expect "invoke: nothing to cancel" 1 ""
run invoke tile_plan '{"width":0,"height":1,"rows":1,"cols":1,"blendPct":0,"outWidth":1,"outHeight":1}'
expect "invoke: a value out of range" 2 ""

# The declared events and the commands that emit them.
run events --json
expect "events --json" 0 ""
[ "$(jq -c '[.[] | select(.name == "upload-progress")][0]' <<<"$out")" = '{"name":"upload-progress","payload":["current","total","message","jobId","ip","stage","address"],"commands":["send_file_to_device"],"stages":["connecting","done","failed","cancelled"]}' ] ||
  { echo "FAIL events --json: $out"; failures=$((failures + 1)); }
run events
grep -q '^distribute-progress {jobId, ip, row, col, stage, current, total, message, step, state, attempt, bytes, sent, file, seconds, error}$' "$work/out" ||
  { echo "FAIL events: $out"; failures=$((failures + 1)); }
grep -q '^    stages: planned, cutting, cut, uploading, verifying, done, failed, cancelled, not_sent$' "$work/out" ||
  { echo "FAIL events names the stages: $out"; failures=$((failures + 1)); }
run commands --json
[ "$(jq -c '.[] | select(.name == "distribute_video") | .emits' <<<"$out")" = '["slice-progress","distribute-plan","distribute-progress","distribute-summary","wall-record-problem"]' ] ||
  { echo "FAIL commands --json: $out"; failures=$((failures + 1)); }
run commands
grep -q '^    emits: upload-progress, wall-record-problem$' "$work/out" || { echo "FAIL commands: $out"; failures=$((failures + 1)); }

echo "$((checks - failures)) of $checks checks passed"
[ $failures -eq 0 ]
