#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The wall record as the service writes it: a setting sent over HTTP and one over OSC are
# recorded with their face, as one sent by velmoractl is with "cli"; a failed one is not. A
# corrupt record leaves the HTTP answer as it was and is reported once in the service's log.
# Loopback only: a simulated device on a private address, no broadcast.
set -u
. "$(dirname "$0")/serve_lib.sh"

addr=$(private_address)
dev=$(private_address)
start_devsim "$dev" || exit 1
start_serve --http "$addr:9873" --osc "$addr:9874" --osc-send --watch-interval 0 || exit 1
base="http://$addr:9873/api/v1"
token=$(cat "$work/config/com.velmora.console/serve-token")
record="$work/data/com.velmora.console/walls.json"

post() {  # post NAME BODY → the response body
  curl -sS -H "Authorization: Bearer $token" --data-binary "$2" "$base/commands/$1"
}
shown() {  # shown FIELD → "value source face" of the device's record, from velmoractl
  XDG_DATA_HOME="$work/data" "$ctl" invoke wall_record "$(jq -cn --arg ip "$dev" '{ip:$ip}')" |
    jq -r --arg f "$1" '.ok.settings[$f] | "\(.value) \(.source) \(.face)"'
}
expect() {  # expect NAME EXPECTED ACTUAL
  [ "$2" = "$3" ]; check "$1" $? "expected [$2], got [$3]"
}

body=$(post send_tcp_command "$(jq -cn --arg ip "$dev" '{ip:$ip,cmdJson:"{\"cmd\":\"SET_GAMMA\",\"gamma\":1.8}"}')")
expect "http answer" '{"ok":"指令发送成功"}' "$body"
expect "gamma sent over http" "1.8 sent http" "$(shown gamma)"

oscsend "$addr" 9874 /velmora/send ss "$dev" '{"cmd":"SET_BRIGHTNESS","brightness":0.5}'
for _ in $(seq 100); do [ "$(shown brightness)" = "0.5 sent osc" ] && break; sleep 0.05; done
expect "brightness sent over osc" "0.5 sent osc" "$(shown brightness)"

XDG_DATA_HOME="$work/data" "$ctl" invoke send_tcp_command \
  "$(jq -cn --arg ip "$dev" '{ip:$ip,cmdJson:"{\"cmd\":\"SET_COLOR_R\",\"colorR\":0.9}"}')" > /dev/null
expect "red gain sent by velmoractl" "0.9 sent cli" "$(shown color_r)"

# A failed command records nothing.
nobody=$(private_address)
post send_tcp_command "$(jq -cn --arg ip "$nobody" '{ip:$ip,cmdJson:"{\"cmd\":\"SET_GAMMA\",\"gamma\":3}"}')" > /dev/null
XDG_DATA_HOME="$work/data" "$ctl" invoke wall_record "$(jq -cn --arg ip "$nobody" '{ip:$ip}')" \
  | grep -q '"error"'; check "a failed command is not recorded" $?

# A corrupt record: the answer is the same, the log tells it once, the file stays.
printf '{"version":1' > "$record"
args=$(jq -cn --arg ip "$dev" '{ip:$ip,cmdJson:"{\"cmd\":\"SET_GAMMA\",\"gamma\":2.0}"}')
expect "answer with a corrupt record" '{"ok":"指令发送成功"}' "$(post send_tcp_command "$args")"
post send_tcp_command "$args" > /dev/null
expect "reported once" 1 "$(grep -c "walls.json" "$work/serve.log")"
expect "the corrupt record is kept" '{"version":1' "$(cat "$record")"
status=$(curl -sS -H "Authorization: Bearer $token" --data-binary '{"group":1,"devices":[]}' "$base/commands/wall_status")
echo "$status" | jq -e --arg f "$record" '(.error | contains($f)) and .kind == "io"' > /dev/null
check "wall_status names the file" $? "$status"

finish
