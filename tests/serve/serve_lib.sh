# SPDX-License-Identifier: MIT
# Shared by the serve script tests: a private loopback address, a simulated device, the service.
# Source it; it sets `work` (removed on exit) and defines the helpers below.
ctl="$VELMORA_BUILD_DIR/bin/velmoractl"
devsim="$VELMORA_BUILD_DIR/bin/velmora-devsim"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
checks=0

# A loopback address of its own, so parallel tests never share a port.
private_address() { echo "127.$((100 + RANDOM % 100)).$((RANDOM % 256)).$((2 + RANDOM % 250))"; }

check() {  # check NAME CONDITION-STATUS [DETAIL]
  checks=$((checks + 1))
  if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1 ${3:-}"; failures=$((failures + 1)); fi
}

# start_devsim ADDRESS: a device with its storage and event log in $work/dev.
start_devsim() { start_devsim_in "$work/dev" "$1"; }

# start_devsim_in DIR ADDRESS [DEVSIM OPTIONS...]: a device with its storage and event log in DIR.
start_devsim_in() {
  local dir=$1 address=$2; shift 2
  mkdir -p "$dir/storage"
  "$devsim" --address "$address" --storage "$dir/storage" --log "$dir/events.jsonl" "$@" \
    > "$dir/stdout" 2> "$dir/stderr" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^ready' "$dir/stdout" 2>/dev/null && return 0; sleep 0.05; done
  echo "devsim did not start: $(cat "$dir/stderr")"; return 1
}

# start_serve OPTIONS...: the service with its log in $work/serve.log; waits until it listens.
start_serve() {
  XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" "$ctl" serve "$@" 2> "$work/serve.log" &
  serve_pid=$!
  pids+=("$serve_pid")
  for _ in $(seq 400); do grep -q 'http listening on' "$work/serve.log" && return 0; sleep 0.05; done
  echo "serve did not start: $(cat "$work/serve.log")"; return 1
}

finish() {
  echo "$((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ]
}
