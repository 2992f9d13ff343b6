#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl serve stopped by SIGTERM while background commands run through HTTP: every job is
# cancelled, each request still open is answered 409 with kind cancelled, the log ends with
# "stopped" and the exit status is 0 (on the AddressSanitizer build, no responder may run against
# freed objects). An upload still sending is closed before its last byte, so the device keeps
# nothing under the file's name; a second signal ends the process at once.
set -u
. "$(dirname "$0")/serve_lib.sh"

# start_device NAME ADDRESS OPTIONS...: a device with its storage and event log in $work/NAME.
start_device() {
  local name=$1 address=$2; shift 2
  mkdir -p "$work/$name/storage"
  "$devsim" --address "$address" --storage "$work/$name/storage" --log "$work/$name/events.jsonl" \
    "$@" > "$work/$name/stdout" 2> "$work/$name/stderr" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^ready' "$work/$name/stdout" 2>/dev/null && return 0; sleep 0.05; done
  echo "devsim did not start: $(cat "$work/$name/stderr")"; return 1
}

addr=$(private_address)
slow_confirm=$(private_address)
slow_reader=$(private_address)
# One stores the file at once and confirms only after a minute; one takes a KiB every 50 ms.
start_device confirm "$slow_confirm" --delay-final 60000 || exit 1
start_device reader "$slow_reader" --upload-pace 1024:50 || exit 1
start_serve --http "$addr:9870" --osc off || exit 1
base="http://$addr:9870/api/v1"
token=$(cat "$work/config/com.velmora.console/serve-token")
head -c 1000000 /dev/urandom > "$work/show.mp4"

upload() {  # upload NAME DEVICE: the answer lands in $work/NAME.{status,body}
  curl -sS -o "$work/$1.body" -w '%{http_code}' -H "Authorization: Bearer $token" \
    --data-binary "{\"ip\":\"$2\",\"filePath\":\"$work/show.mp4\",\"jobId\":\"$1\"}" \
    "$base/commands/send_file_to_device" > "$work/$1.status" 2>&1 &
}
upload confirming "$slow_confirm"
confirm_curl=$!
upload sending "$slow_reader"
sending_curl=$!
# Both uploads are under way: the slow one has received some data, the other is waiting for its
# confirmation (its file already stored).
for _ in $(seq 200); do
  cmp -s "$work/show.mp4" "$work/confirm/storage/show.mp4" && break
  sleep 0.05
done
sleep 1
started=$(date +%s%N)
kill -TERM "$serve_pid"
wait "$serve_pid"
status=$?
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
wait "$confirm_curl" "$sending_curl"

[ "$status" = 0 ]; check "exit status 0 after SIGTERM" $? "status $status; log: $(tail -5 "$work/serve.log")"
tail -1 "$work/serve.log" | grep -q 'stopped$'; check "the log ends with stopped" $? "$(tail -3 "$work/serve.log")"
# On the ThreadSanitizer build a race in the stop is caught here too: the report goes to the
# service's standard error, and a stop that ends with _exit keeps status 0 whatever was reported.
sanitizers='AddressSanitizer\|ThreadSanitizer\|runtime error'
! grep -q "$sanitizers" "$work/serve.log"; check "no sanitizer report" $? "$(grep -m3 -A5 "$sanitizers" "$work/serve.log")"
[ "$took_ms" -lt 9000 ]; check "stopped within the wait and the flush ($took_ms ms)" $?
for job in confirming sending; do
  [ "$(cat "$work/$job.status")" = 409 ]; check "$job answered 409" $? "$(cat "$work/$job.status") $(cat "$work/$job.body")"
  grep -q '"error":"' "$work/$job.body"; check "$job answer is an error" $? "$(cat "$work/$job.body")"
done
# The device that was still receiving keeps nothing under the real name.
[ ! -e "$work/reader/storage/show.mp4" ]; check "the interrupted upload left no file" $? "$(ls -l "$work/reader/storage")"
# The one that had stored the file keeps it.
cmp -s "$work/show.mp4" "$work/confirm/storage/show.mp4"; check "the stored file stays" $?

# Ten jobs under way (eight running, two waiting for a place) and two event streams open: the
# stop writes every job's final event to both streams before it closes them.
mv "$work/serve.log" "$work/serve-0.log"
start_serve --http "$addr:9870" --osc off || exit 1
token=$(cat "$work/config/com.velmora.console/serve-token")
stream_pids=()
for s in a b; do
  curl -sSN -H "Authorization: Bearer $token" "$base/events" > "$work/stream-$s.txt" 2>/dev/null &
  stream_pids+=($!)
done
for _ in $(seq 100); do [ "$(grep -c 'stream open' "$work/serve.log")" -ge 2 ] && break; sleep 0.05; done
for n in $(seq 10); do
  curl -sS -o /dev/null -H "Authorization: Bearer $token" \
    --data-binary "{\"ip\":\"$slow_reader\",\"filePath\":\"$work/show.mp4\",\"jobId\":\"stop-$n\"}" \
    "$base/jobs/send_file_to_device"
done
sleep 1
kill -TERM "$serve_pid"
wait "$serve_pid"
status=$?
wait "${stream_pids[@]}"
[ "$status" = 0 ]; check "exit status 0 with streams open" $? "$(tail -3 "$work/serve.log")"
for s in a b; do
  ended=0
  for n in $(seq 10); do
    grep -q "\"jobId\":\"stop-$n\",\"stage\":\"cancelled\"" "$work/stream-$s.txt" && ended=$((ended + 1))
  done
  [ "$ended" = 10 ]; check "stream $s carried the final event of all 10 jobs ($ended)" $? \
    "$(grep -c '' "$work/stream-$s.txt") lines; $(tail -3 "$work/serve.log")"
done

# A second signal while the stop waits ends the process at once.
# A query to a device that never replies is a short command: no stop can end it early.
silent=$(private_address)
start_device silent "$silent" --query-mode none || exit 1
mv "$work/serve.log" "$work/serve-1.log"
start_serve --http "$addr:9870" --osc off || exit 1
token=$(cat "$work/config/com.velmora.console/serve-token")
curl -sS -o /dev/null -H "Authorization: Bearer $token" \
  --data-binary "{\"ip\":\"$silent\",\"cmdJson\":\"{\\\"cmd\\\":\\\"LIST_FILES\\\"}\"}" \
  "$base/commands/send_tcp_query" 2>/dev/null &
sleep 1
kill -TERM "$serve_pid"
sleep 0.2
kill -TERM "$serve_pid"
wait "$serve_pid"
status=$?
[ "$status" != 0 ]; check "second signal ends at once with a failure status" $? "status $status"
grep -q 'second signal' "$work/serve.log"; check "second signal logged" $? "$(tail -3 "$work/serve.log")"
finish
