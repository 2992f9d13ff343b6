#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl serve's jobs over HTTP with curl on loopback: an upload to a simulated device started
# with 202 and polled until done, its progress on the event stream naming the job and the device,
# a job that fails, a job cancelled while the device holds its confirmation, the refusals, and
# the /velmora/job feedback. No broadcast is sent.
set -u
. "$(dirname "$0")/serve_lib.sh"

addr=$(private_address)
dev=$(private_address)
slow=$(private_address)
nobody=$(private_address)
start_devsim "$dev" || exit 1
# Takes the whole file, then holds back its confirmation (the console waits 10 s for it).
start_devsim_in "$work/slow" "$slow" --no-final-reply || exit 1

# The OSC feedback: every datagram the service sends there, one line each.
feedback_port=$((20000 + RANDOM % 20000))
python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    data = s.recv(65536)
    print(data.replace(b"\0", b" ").decode("utf-8", "replace"))
' "$feedback_port" > "$work/feedback" &
pids+=($!)
start_serve --http "$addr:9871" --osc "$addr:9872" --osc-feedback "127.0.0.1:$feedback_port" \
  --watch-interval 0 || exit 1
base="http://$addr:9871/api/v1"
token=$(cat "$work/config/com.velmora.console/serve-token")
auth=(-H "Authorization: Bearer $token")

# call METHOD PATH [BODY] → "STATUS BODY"; the response head is left in $work/head.
call() {
  local method=$1 path=$2
  local data=()
  [ $# -ge 3 ] && data=(--data-binary "$3")
  curl -sS -D "$work/head" -o "$work/body" -w '%{http_code}' "${auth[@]}" -X "$method" \
    "${data[@]}" "$base$path" > "$work/status"
  echo "$(cat "$work/status") $(cat "$work/body")"
}
expect() {  # expect NAME EXPECTED ACTUAL
  [ "$2" = "$3" ]; check "$1" $? "expected [$2], got [$3]"
}
# poll ID: the job once it is no longer running (or as it is after 15 s).
poll() {
  local job
  for _ in $(seq 300); do
    job=$(curl -sS "${auth[@]}" "$base/jobs/$1")
    [ "$(jq -r .state <<<"$job")" != running ] && break
    sleep 0.05
  done
  echo "$job"
}

curl -sS -N "${auth[@]}" "$base/events" > "$work/events" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q 'velmora events' "$work/events" 2>/dev/null && break; sleep 0.05; done

head -c 300000 /dev/urandom > "$work/clip.mp4"
upload() { jq -cn --arg ip "$1" --arg f "$work/clip.mp4" '{ip:$ip,filePath:$f}'; }

# The synchronous route is unchanged, and its progress keeps the plain payload.
case "$(call POST /commands/send_file_to_device "$(upload "$dev")")" in "200 {\"ok\":"*) r=0 ;; *) r=1 ;; esac
check "synchronous route still answers when the upload ends" $r

# A job: 202 at once with Location and the job; polled until done, with its value and progress.
# The engine names it: j-<the process's tag>-<n>.
answer=$(call POST /jobs/send_file_to_device "$(upload "$dev")")
job1=$(jq -r .id "$work/body")
[[ "$job1" =~ ^j-[0-9a-z]{6}-[0-9]+$ ]]; check "the engine names the job" $? "$job1"
# Its stage is "accepted", or already "connecting" when the upload has begun before the answer.
stage=$(jq -r .stage "$work/body")
case "$stage" in accepted | connecting) ;; *) stage=accepted ;; esac
expect "202 with the running job" \
  "202 {\"id\":\"$job1\",\"command\":\"send_file_to_device\",\"face\":\"http\",\"state\":\"running\",\"stage\":\"$stage\",\"progress\":{\"current\":0,\"total\":0}}" \
  "$answer"
grep -qix "Location: /api/v1/jobs/$job1." "$work/head"; check "Location names the job" $? "$(cat "$work/head")"
done_job=$(poll "$job1")
expect "the job ends done with the command's value and its whole progress" \
  "{\"id\":\"$job1\",\"command\":\"send_file_to_device\",\"face\":\"http\",\"state\":\"done\",\"stage\":\"done\",\"progress\":{\"current\":300000,\"total\":300000},\"value\":\"文件发送成功并已安全存入板子！\"}" \
  "$done_job"
cmp -s "$work/clip.mp4" "$work/dev/storage/clip.mp4"; check "device stored the job's upload" $?

# On the stream: the job's progress names the job and the device; the synchronous call's does not.
for _ in $(seq 100); do grep -q '"stage":"done"' "$work/events" && break; sleep 0.05; done
data=$(sed -n 's/^data: //p' "$work/events")
expect "progress without a jobId keeps the plain payload" '["current","message","total"]' \
  "$(jq -sc '[.[] | select(has("jobId") | not)] | map(keys) | unique | .[]' <<<"$data")"
expect "progress of a job carries its id and the device's address" "[\"$dev\"]" \
  "$(jq -sc --arg ip "$dev" --arg job "$job1" '[.[] | select(.jobId == $job and has("current")) | .ip] | unique' <<<"$data")"

# A job to a device that refuses the connection ends failed, with the text and kind.
expect "202 for a job to an unreachable device" 202 "$(call POST /jobs/send_file_to_device "$(upload "$nobody")" | cut -d' ' -f1)"
job2=$(jq -r .id "$work/body")
failed=$(poll "$job2")
expect "unreachable job ends failed with text and kind" 'failed failed unreachable true' \
  "$(jq -r '"\(.state) \(.stage) \(.error.kind) \(.error.text | startswith("无法连接目标设备："))"' <<<"$failed")"

# A job with its own id, cancelled while the device holds its confirmation.
named=$(jq -c '. + {jobId:"cue-7"}' <<<"$(upload "$slow")")
expect "202 for a named job" 202 "$(call POST /jobs/send_file_to_device "$named" | cut -d' ' -f1)"
grep -qix 'Location: /api/v1/jobs/cue-7.' "$work/head"; check "Location names the chosen id" $?
for _ in $(seq 200); do
  [ "$(curl -sS "${auth[@]}" "$base/jobs/cue-7" | jq -r .progress.current)" = 300000 ] && break
  sleep 0.05
done
expect "progress while the device holds its confirmation" '300000 300000 running' \
  "$(curl -sS "${auth[@]}" "$base/jobs/cue-7" | jq -r '"\(.progress.current) \(.progress.total) \(.state)"')"
expect "409 busy for an id a running job holds" '409 {"error":"任务已在运行：cue-7","kind":"busy"}' \
  "$(call POST /jobs/send_file_to_device "$named")"
expect "409 on the synchronous route too" '409 {"error":"任务已在运行：cue-7","kind":"busy"}' \
  "$(call POST /commands/send_file_to_device "$named")"
# A refused request is no job: the cue software hears nothing of cue-7 while it runs on.
sleep 0.3
! grep -Eq '^/velmora/job +,sss +cue-7' "$work/feedback"; check "a refused request announces no job" $? "$(cat "$work/feedback")"
expect "cue-7 still runs after the refusals" running "$(curl -sS "${auth[@]}" "$base/jobs/cue-7" | jq -r .state)"
expect "DELETE answers 202 with the job" '202 cue-7' "$(call DELETE /jobs/cue-7 | sed 's/ {.*"id":"\([^"]*\)".*/ \1/')"
cancelled=$(poll cue-7)
expect "the cancelled job ends cancelled" 'cancelled cancelled cancelled' \
  "$(jq -r '"\(.state) \(.stage) \(.error.kind)"' <<<"$cancelled")"
expect "DELETE of a finished job leaves it unchanged" "200 $cancelled" "$(call DELETE /jobs/cue-7)"
expect "DELETE of a done job leaves it done" "200 $done_job" "$(call DELETE "/jobs/$job1")"

# The synchronous call ran as a job of the engine too, named by it.
list=$(curl -sS "${auth[@]}" "$base/jobs")
sync_job=$(jq -r '.[0].id' <<<"$list")
expect "the list holds every job in order" "[\"$sync_job\",\"$job1\",\"$job2\",\"cue-7\"]" \
  "$(jq -c 'map(.id)' <<<"$list")"
expect "the synchronous call's job is listed with its face" 'send_file_to_device http done' \
  "$(jq -r '.[0] | "\(.command) \(.face) \(.state)"' <<<"$list")"

# An OSC cue's job is the engine's too: its reply names it, and HTTP lists, reads and answers a
# DELETE for it with the face that started it.
mkdir -p "$work/data/com.velmora.console/snapshots"
cat > "$work/data/com.velmora.console/snapshots/show.json" <<JSON
{"version":"1.0","timestamp":"2024-05-01T08:30:15+00:00","group_id":3,"matrix_rows":1,"matrix_cols":1,
 "devices":[{"ip":"$dev","row":0,"col":0,"blend_pct":15,"enable_feather":true,"show_red_zone":false,
 "color_r":1.0,"color_g":1.0,"color_b":1.0,"brightness":1.0,"gamma":1.8}]}
JSON
oscsend "$addr" 9872 /velmora/snapshot/apply s show.json
for _ in $(seq 200); do grep -q '^/velmora/reply +,ssss' -E "$work/feedback" && break; sleep 0.05; done
cue=$(grep -Eo '^/velmora/reply +,ssss +/velmora/snapshot/apply +ok +.* (j-[0-9a-z]{6}-[0-9]+)' "$work/feedback" | grep -Eo 'j-[0-9a-z]{6}-[0-9]+$')
[ -n "$cue" ]; check "the cue's reply names its job" $? "$(cat "$work/feedback")"
cue_job=$(poll "$cue")
expect "the cue's job is read by its id, with its face" 'apply_stored_snapshot osc done' \
  "$(jq -r '"\(.command) \(.face) \(.state)"' <<<"$cue_job")"
expect "the list holds the cue's job" "osc" \
  "$(curl -sS "${auth[@]}" "$base/jobs" | jq -r --arg id "$cue" '.[] | select(.id == $id) | .face')"
expect "DELETE of the cue's finished job leaves it unchanged" "200 $cue_job" "$(call DELETE "/jobs/$cue")"
for _ in $(seq 100); do grep -Eq "^/velmora/job +,sss +$cue +done" "$work/feedback" && break; sleep 0.05; done
grep -Eq "^/velmora/job +,sss +$cue +done" "$work/feedback"; check "/velmora/job names the cue's job" $? "$(cat "$work/feedback")"
# A cue the engine refuses before it runs (no such file) is no job.
oscsend "$addr" 9872 /velmora/snapshot/apply s nope.json
for _ in $(seq 100); do grep -q 'nope.json' "$work/feedback" && break; sleep 0.05; done
grep -Eq '^/velmora/reply +,sss +/velmora/snapshot/apply +error +快照文件不存在：nope.json' "$work/feedback"
check "a cue refused before it runs is answered without a job" $? "$(cat "$work/feedback")"
expect "the refused cue left no job" 0 \
  "$(curl -sS "${auth[@]}" "$base/jobs" | jq '[.[] | select(.command == "apply_stored_snapshot" and .state != "done")] | length')"

# Refusals.
expect "404 unknown job" '404 {"error":"no such job: nope","kind":"not_found"}' "$(call GET /jobs/nope)"
expect "404 DELETE of an unknown job" 404 "$(call DELETE /jobs/nope | cut -d' ' -f1)"
expect "404 unknown command" '404 {"error":"Command scan_device not found","kind":"not_found"}' "$(call POST /jobs/scan_device '{}')"
expect "400 an inline command" \
  '400 {"error":"scan_devices is not a background command; POST /api/v1/commands/scan_devices runs it","kind":"invalid_argument"}' \
  "$(call POST /jobs/scan_devices '{}')"
expect "400 arguments the command refuses" \
  '400 {"error":"invalid args `filePath` for command `send_file_to_device`: command send_file_to_device missing required key filePath","kind":"invalid_argument"}' \
  "$(call POST /jobs/send_file_to_device "{\"ip\":\"$dev\"}")"
expect "400 an id that cannot stand in a path" \
  "400 {\"error\":\"jobId may hold only letters, digits, '-', '_', '.' and '~'\",\"kind\":\"invalid_argument\"}" \
  "$(call POST /jobs/send_file_to_device "$(jq -c '. + {jobId:"a/b"}' <<<"$(upload "$dev")")")"
for id in . ..; do
  expect "400 the id $id, which a path folds away" \
    "400 {\"error\":\"jobId may not be \\\".\\\" or \\\"..\\\"\",\"kind\":\"invalid_argument\"}" \
    "$(call POST /jobs/send_file_to_device "$(jq -c --arg id "$id" '. + {jobId:$id}' <<<"$(upload "$dev")")")"
done
call PUT /jobs/cue-7 '{}' > /dev/null
grep -q '^HTTP/1.1 405' "$work/head" && grep -qix 'Allow: GET, HEAD, POST, DELETE.' "$work/head" && jq -e .error "$work/body" > /dev/null
check "405 PUT on a job, Allow: GET, HEAD, POST, DELETE" $? "$(cat "$work/head")"
call POST /jobs '{}' > /dev/null
grep -q '^HTTP/1.1 405' "$work/head" && grep -qix 'Allow: GET, HEAD.' "$work/head"
check "405 POST on the list, Allow: GET, HEAD" $? "$(cat "$work/head")"
expect "401 without token" 401 "$(curl -sS -o /dev/null -w '%{http_code}' "$base/jobs")"
expect "403 with an Origin header" 403 \
  "$(curl -sS -o /dev/null -w '%{http_code}' "${auth[@]}" -H 'Origin: http://example.com' -d '{}' "$base/jobs/send_file_to_device")"

# Each job's end reaches the controller's feedback address.
for _ in $(seq 100); do grep -q 'cue-7' "$work/feedback" && break; sleep 0.05; done
grep -Eq "^/velmora/job +,sss +$job1 +done" "$work/feedback"; check "/velmora/job for the done job" $? "$(cat "$work/feedback")"
grep -Eq "^/velmora/job +,sss +$job2 +failed" "$work/feedback"; check "/velmora/job for the failed job" $?
grep -Eq '^/velmora/job +,sss +cue-7 +cancelled' "$work/feedback"; check "/velmora/job for the cancelled job" $?
grep -Eq "http job cue-7 send_file_to_device cancelled" "$work/serve.log"; check "job end logged" $? "$(cat "$work/serve.log")"
# Every id the cue software heard of is one the registry knows, each announced once.
announced=$(grep -Eo '^/velmora/job +,sss +[^ ]+' "$work/feedback" | awk '{print $3}')
unknown=0
for id in $announced; do [ "$(call GET "/jobs/$id" | cut -d' ' -f1)" = 200 ] || unknown=$((unknown + 1)); done
[ -n "$announced" ] && [ "$unknown" = 0 ]; check "every announced job is known by its id" $? "$announced"
[ "$(sort <<<"$announced" | uniq -d)" = "" ]; check "each job announced once" $? "$announced"

help=$("$ctl" serve --help)
grep -q "/api/v1/jobs/{id}" <<<"$help"; check "--help names the job routes" $?

finish
