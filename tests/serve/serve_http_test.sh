#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl serve over HTTP with curl on loopback: the token file, success and every error
# status, the refusal of a device command no device knows (and "raw"), token and Origin refusals,
# the command list, and Server-Sent Events carrying the
# progress of an upload to a simulated device. No broadcast is sent.
set -u
. "$(dirname "$0")/serve_lib.sh"

addr=$(private_address)
dev=$(private_address)
start_devsim "$dev" || exit 1
start_serve --http "$addr:9870" --osc off || exit 1
base="http://$addr:9870/api/v1"
token_file="$work/config/com.velmora.console/serve-token"

# The token file: created, private, 64 hex digits; its path logged, the token never.
[ "$(stat -c %a "$token_file")" = 600 ]; check "token file mode 600" $?
grep -Eqx '[0-9a-f]{64}' "$token_file"; check "token is 32 bytes of hex" $?
token=$(cat "$token_file")
grep -qF "$token_file" "$work/serve.log"; check "token path logged" $?
! grep -qF "$token" "$work/serve.log"; check "token never logged" $?

# post NAME BODY [CURL OPTIONS...] → "STATUS BODY"
post() {
  local name=$1 body=$2; shift 2
  curl -sS -o "$work/body" -w '%{http_code}' -H "Authorization: Bearer $token" "$@" \
    --data-binary "$body" "$base/commands/$name" > "$work/status"
  echo "$(cat "$work/status") $(cat "$work/body")"
}
expect() {  # expect NAME EXPECTED ACTUAL
  [ "$2" = "$3" ]; check "$1" $? "expected [$2], got [$3]"
}

line='{"cmd":"TOGGLE_GRID"}'
args=$(jq -cn --arg ip "$dev" --arg l "$line" '{ip:$ip,cmdJson:$l}')
expect "200 send_tcp_command" '200 {"ok":"指令发送成功"}' "$(post send_tcp_command "$args")"
invoked=$("$ctl" invoke send_tcp_command "$args")
expect "value as velmoractl invoke prints it" "200 $invoked" "$(post send_tcp_command "$args")"
grep -qF '"line":"{\"cmd\":\"TOGGLE_GRID\"}"' "$work/dev/events.jsonl"; check "device received the command" $?

# A "cmd" no device knows is refused before anything is sent, naming the closest known one;
# "raw": true sends it as it is, and velmoractl invoke (as the window) never checks.
typo=$(jq -cn --arg ip "$dev" '{ip:$ip,cmdJson:"{\"cmd\":\"SHOW_GRID\",\"n\":1}"}')
expect "400 unknown device command" '400 {"error":"未知的设备指令：SHOW_GRID，最接近的已知指令是 SHOW_INFO","kind":"invalid_argument"}' \
  "$(post send_tcp_command "$typo")"
expect "400 a query that is no JSON object" '400 {"error":"不是设备指令：需要一个带 \"cmd\" 的 JSON 对象","kind":"invalid_argument"}' \
  "$(post send_tcp_query "$(jq -cn --arg ip "$dev" '{ip:$ip,cmdJson:"LIST_FILES"}')")"
expect "400 unknown global command" '400 {"error":"未知的设备指令：PAUS，最接近的已知指令是 PAUSE","kind":"invalid_argument"}' \
  "$(post broadcast_global_command '{"cmd":"PAUS","prefix":"GLOBAL"}')"
expect "200 raw sends it unchecked" '200 {"ok":"指令发送成功"}' \
  "$(post send_tcp_command "$(jq -cn --arg ip "$dev" '{ip:$ip,cmdJson:"{\"cmd\":\"SHOW_GRID\",\"n\":2}",raw:true}')")"
expect "invoke sends it unchecked" '{"ok":"指令发送成功"}' \
  "$("$ctl" invoke send_tcp_command "$(jq -cn --arg ip "$dev" '{ip:$ip,cmdJson:"{\"cmd\":\"SHOW_GRID\",\"n\":3}"}')")"
for _ in $(seq 100); do grep -qF 'SHOW_GRID\",\"n\":3' "$work/dev/events.jsonl" && break; sleep 0.05; done
grep -qF 'SHOW_GRID\",\"n\":2' "$work/dev/events.jsonl"; check "device received the raw command" $?
! grep -qF 'SHOW_GRID\",\"n\":1' "$work/dev/events.jsonl"; check "device never received the refused command" $?
grep -Eq "POST send_tcp_command 400 .*SHOW_GRID" "$work/serve.log"; check "refusal logged" $?
query=$(jq -cn --arg ip "$dev" '{ip:$ip,cmdJson:"{\"cmd\":\"LIST_FILES\"}"}')
expect "200 query returns the reply line" "200 $("$ctl" invoke send_tcp_query "$query")" "$(post send_tcp_query "$query")"

# The status follows the failure's kind; the body carries the command's text and the kind.
expect "400 malformed address" '400 {"error":"IP 格式错误","kind":"invalid_argument"}' \
  "$(post send_tcp_command '{"ip":"localhost","cmdJson":"{}"}')"
expect "400 argument error" '400 {"error":"invalid args `ip` for command `send_tcp_command`: invalid type: integer `5`, expected a string","kind":"invalid_argument"}' \
  "$(post send_tcp_command '{"ip":5,"cmdJson":"{}"}')"
expect "404 unknown command" '404 {"error":"Command scan_device not found","kind":"not_found"}' "$(post scan_device '{}')"
nobody=$(private_address)
expect "422 unreachable device" '422 {"error":"连接超时：Connection refused (os error 111)","kind":"unreachable"}' \
  "$(post send_tcp_command "$(jq -cn --arg ip "$nobody" '{ip:$ip,cmdJson:"{\"cmd\":\"TOGGLE_GRID\"}"}')")"
expect "422 missing file is not_found" '422 {"error":"无法打开文件：No such file or directory (os error 2)","kind":"not_found"}' \
  "$(post send_file_to_device "$(jq -cn --arg ip "$dev" '{ip:$ip,filePath:"/nonexistent/clip.mp4"}')")"
expect "422 nothing to cancel" '422 {"error":"没有正在运行的任务：none","kind":"not_found"}' "$(post cancel_job '{"jobId":"none"}')"
expect "200 empty body is {}" '200 {"ok":[]}' "$(post list_snapshots '')"
status=$(curl -sS -o "$work/body" -w '%{http_code}' -H "Authorization: Bearer $token" "$base/nothing")
expect "404 unknown path" 404 "$status"
jq -e '.error and .kind == "not_found"' "$work/body" >/dev/null; check "404 body is JSON" $? "$(cat "$work/body")"
# A known path with another method: 405 naming the allowed one.
curl -sS -D "$work/head" -o "$work/body" -H "Authorization: Bearer $token" "$base/commands/send_tcp_command" > /dev/null
grep -q '^HTTP/1.1 405' "$work/head" && grep -qi '^Allow: POST' "$work/head"
check "405 GET on a command, Allow: POST" $? "$(cat "$work/head")"
jq -e '.error' "$work/body" >/dev/null; check "405 body is JSON" $? "$(cat "$work/body")"
curl -sS -D "$work/head" -o /dev/null -H "Authorization: Bearer $token" -d '{}' "$base/commands" > /dev/null
grep -q '^HTTP/1.1 405' "$work/head" && grep -qi '^Allow: GET' "$work/head"
check "405 POST on the list, Allow: GET" $? "$(cat "$work/head")"
expect "400 array body" '400 {"error":"body is not a JSON object: found sequence","kind":"invalid_argument"}' "$(post send_tcp_command '[1]')"
case "$(post send_tcp_command 'ip=1')" in "400 {\"error\":\"body is not JSON: "*) r=0 ;; *) r=1 ;; esac
check "400 not JSON" $r
printf '{"ip":"\xff"}' > "$work/latin1"
expect "400 not UTF-8" '400 {"error":"body is not UTF-8 text","kind":"invalid_argument"}' "$(post send_tcp_command "@$work/latin1")"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' > "$work/big"
case "$(post send_tcp_command "@$work/big")" in "413 "*) r=0 ;; *) r=1 ;; esac
check "413 body over 1 MiB" $r

status=$(curl -sS -o /dev/null -w '%{http_code}' -d '{}' "$base/commands/scan_devices")
expect "401 without token" 401 "$status"
status=$(curl -sS -o /dev/null -w '%{http_code}' -H "Authorization: Bearer ${token%?}0" -d '{}' "$base/commands/scan_devices")
[ "${token: -1}" = 0 ] && status=401  # the altered token happened to be the real one
expect "401 wrong token" 401 "$status"
status=$(curl -sS -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" -H "Origin: http://example.com" \
  -d '{}' "$base/commands/scan_devices")
expect "403 with an Origin header" 403 "$status"

list=$(curl -sS -H "Authorization: Bearer $token" "$base/commands")
[ "$(jq -r '[.[].name] | index("send_file_to_device") != null' <<<"$list")" = true ]; check "command list names commands" $?
[ "$(jq -c '.[] | select(.name=="send_tcp_command") | .keys' <<<"$list")" = '["ip","cmdJson"]' ]; check "command list keys" $?
[ "$(jq -c '.[] | select(.name=="send_file_to_device") | .emits' <<<"$list")" = '["upload-progress","wall-record-problem"]' ]; check "command list names the events a command emits" $?
types=$(curl -sS -H "Authorization: Bearer $token" "$base/event-types")
[ "$types" = "$("$ctl" events --json)" ]; check "event types as velmoractl lists them" $? "$types"
[ "$(jq -c '.[] | select(.name=="distribute-progress") | [.payload, .commands]' <<<"$types")" = '[["jobId","ip","row","col","stage","current","total","message","step","state","attempt","bytes","sent","file","seconds","error"],["distribute_video"]]' ]
check "event types name payload members and commands" $? "$types"

# Events: an upload through the service streams its progress to a listener.
curl -sS -N -H "Authorization: Bearer $token" "$base/events" > "$work/events" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q 'velmora events' "$work/events" 2>/dev/null && break; sleep 0.05; done
head -c 300000 /dev/urandom > "$work/clip.mp4"
upload=$(jq -cn --arg ip "$dev" --arg f "$work/clip.mp4" '{ip:$ip,filePath:$f}')
answer=$(post send_file_to_device "$upload")
case "$answer" in "200 {\"ok\":"*) r=0 ;; *) r=1 ;; esac
check "200 background upload answers when it ends" $r "$answer"
cmp -s "$work/clip.mp4" "$work/dev/storage/clip.mp4"; check "device stored the upload" $?
for _ in $(seq 100); do grep -q '"current":300000' "$work/events" && break; sleep 0.05; done
grep -q '^event: upload-progress$' "$work/events"; check "SSE event lines" $?
data=$(sed -n 's/^data: //p' "$work/events")
[ "$(jq -s 'length > 1 and (map(.current) == (map(.current) | sort)) and (last.current == last.total) and last.total == 300000' <<<"$data")" = true ]
check "SSE progress in order up to the whole file" $? "$data"
[ "$(grep -c '^event: ' "$work/events")" = "$(grep -c '^data: ' "$work/events")" ]; check "one data line per event" $?
[ "$(grep -c '^event: ' "$work/events")" = "$(grep -c '^id: ' "$work/events")" ]; check "one id line per event" $?
ids=$(sed -n 's/^id: //p' "$work/events")
# Each id names this run of the service: "<instance>-<n>", one instance, n counting up.
instance=$(sed 's/-[0-9]*$//' <<<"$ids" | sort -u)
numbers=$(sed 's/^.*-//' <<<"$ids")
[ "$(wc -l <<<"$instance")" = 1 ] && [[ "$instance" =~ ^[0-9a-z]{6}$ ]] && [ "$numbers" = "$(sort -n <<<"$numbers")" ] && [ "$(head -n1 <<<"$numbers")" -ge 1 ]
check "event ids name the instance and count up" $? "$ids"
grep -q '^retry: [0-9]' "$work/events"; check "SSE retry hint" $?
# A client back with Last-Event-ID gets what it missed, from the event after it.
second=$(sed -n 2p <<<"$ids")
timeout 2 curl -sS -N -H "Authorization: Bearer $token" -H "Last-Event-ID: $second" "$base/events" > "$work/resumed" 2>/dev/null
[ "$(sed -n 's/^id: //p' "$work/resumed")" = "$(tail -n +3 <<<"$ids")" ]; check "Last-Event-ID resumes after that event" $? "$(head -c 300 "$work/resumed")"

# Health without a token, and only that; the device list with the token (no watch: empty).
expect "health without a token" "200 {\"ok\":true,\"version\":\"$("$ctl" --version | awk '{print $2}')\"}" \
  "$(curl -sS -o "$work/body" -w '%{http_code}' "$base/health") $(cat "$work/body")"
expect "devices need the token" 401 "$(curl -sS -o /dev/null -w '%{http_code}' "$base/devices")"
expect "devices without a watch" "200 []" \
  "$(curl -sS -o "$work/body" -w '%{http_code}' -H "Authorization: Bearer $token" "$base/devices") $(cat "$work/body")"

# One log line per request, with source, command, outcome and time.
grep -Eq "^velmoractl serve: http 127\.0\.0\.1:[0-9]+ POST send_tcp_command 200 ok [0-9.]+ ms$" "$work/serve.log"
check "request log line" $? "$(cat "$work/serve.log")"
grep -Eq "http 127\.0\.0\.1:[0-9]+ POST /api/v1/commands/scan_devices 403 " "$work/serve.log"; check "refusal logged" $?

help=$("$ctl" serve --help)
grep -q "Bitfocus Companion" <<<"$help" && grep -q "QLab" <<<"$help" && grep -q -- "--osc-allow" <<<"$help"
check "--help has a Companion and a QLab example" $?

# OSC is off unless asked for; --osc-send alone is a usage error.
"$ctl" serve --http off > /dev/null 2> "$work/off.log"
expect "OSC off by default: nothing to serve" 1 $?
grep -q "nothing to serve" "$work/off.log"; check "says nothing to serve" $?
"$ctl" serve --osc-send > /dev/null 2> "$work/usage.log"
expect "--osc-send without --osc is a usage error" 2 $?
grep -q -- "--osc-send needs --osc" "$work/usage.log"; check "usage error names --osc" $?
grep -q "carries no credentials" <<<"$help"; check "--help says OSC carries no credentials" $?

# Feedback with liblo's own tools: a ping from oscsend, and the end of an HTTP job, reach oscdump.
osc_addr=$(private_address)
feedback_port=$((20000 + RANDOM % 20000))
oscdump -L "$feedback_port" > "$work/feedback" 2>&1 &
pids+=($!)
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" "$ctl" serve --http "$osc_addr:9870" \
  --osc "$osc_addr:9871" --osc-feedback "127.0.0.1:$feedback_port" --watch-interval 0 2> "$work/serve2.log" &
serve2=$!
pids+=("$serve2")
for _ in $(seq 400); do grep -q 'http listening on' "$work/serve2.log" && break; sleep 0.05; done
oscsend "$osc_addr" 9871 /velmora/ping
for _ in $(seq 100); do grep -q '/velmora/pong' "$work/feedback" && break; sleep 0.05; done
grep -q "/velmora/pong s \"$("$ctl" --version | awk '{print $2}')\"" "$work/feedback"; check "ping answered with the version at the feedback port" $? "$(cat "$work/feedback")"
oscsend "$osc_addr" 9871 /velmora/play i 0
sleep 0.3
! grep -q '/velmora/reply' "$work/feedback"; check "a release is answered with nothing" $? "$(cat "$work/feedback")"
grep -q "/velmora/play ignored (release)" "$work/serve2.log"; check "a release is logged" $?
curl -sS -o /dev/null -H "Authorization: Bearer $token" --data-binary "$upload" "http://$osc_addr:9870/api/v1/commands/send_file_to_device"
for _ in $(seq 100); do grep -q '/velmora/job' "$work/feedback" && break; sleep 0.05; done
# Named by the engine, as GET /api/v1/jobs lists it.
grep -Eq '/velmora/job sss "j-[0-9a-z]{6}-1" "done" ".+"' "$work/feedback"; check "job end at the feedback port" $? "$(cat "$work/feedback")"
kill -TERM "$serve2"; wait "$serve2"

kill -TERM "$serve_pid"; wait "$serve_pid"; status=$?
expect "SIGTERM ends with status 0" 0 "$status"
grep -q "stopped" "$work/serve.log"; check "stop logged" $?
finish
