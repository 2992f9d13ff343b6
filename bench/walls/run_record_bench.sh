#!/usr/bin/env bash
# Time of one recorded command (`velmoractl invoke send_tcp_command`, a gamma to a simulated
# device, noted in walls.json) with an empty record, a full one and one an older build let grow
# past the bound. A loopback lab (root), so nothing leaves the lab's namespace.
#   sudo VELMORA_BUILD_DIR=build/release bench/walls/run_record_bench.sh [ROUNDS]
set -uo pipefail
: "${VELMORA_BUILD_DIR:?}"
here=$(cd "$(dirname "$0")" && pwd)
rounds=${1:-15}
exec "$here/../../tests/support/netns_lab.sh" run --loopback \
  --devsim "$VELMORA_BUILD_DIR/bin/velmora-devsim" --devices 1 -- bash -c '
  set -uo pipefail
  here=$1 rounds=$2 ctl=$VELMORA_BUILD_DIR/bin/velmoractl
  work=$(mktemp -d) && trap "rm -rf \"$work\"" EXIT
  ip=${VELMORA_LAB_DEVICES%% *}
  args="{\"ip\":\"$ip\",\"cmdJson\":\"{\\\"cmd\\\":\\\"SET_GAMMA\\\",\\\"gamma\\\":2.0}\"}"
  once() {  # milliseconds of one recorded command
    local start end
    start=$(date +%s%N)
    XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" "$ctl" invoke send_tcp_command "$args" \
      > "$work/out" 2> "$work/err" || { cat "$work/out" "$work/err" >&2; exit 1; }
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
  }
  median() { sort -n | awk "{v[NR]=\$1} END {print v[int((NR+1)/2)]}"; }
  record_file() { find "$work/data" -name walls.json | head -1; }
  once > /dev/null  # creates the data directory and an empty record
  file=$(record_file)
  printf "%-34s %8s %12s %10s\n" "record before" "devices" "median ms" "bytes"
  for devices in 0 4096 12001; do
    python3 "$here/make_record.py" "$devices" "$file"
    first=$(once)
    rest=$(for _ in $(seq "$rounds"); do once; done | median)
    after=$(jq ".devices | length" "$file")
    printf "%-34s %8s %12s %10s\n" "$devices devices, first command" "$after" "$first" "$(stat -c %s "$file")"
    printf "%-34s %8s %12s\n" "  then ($rounds rounds)" "$after" "$rest"
  done
  grep -h "墙面记录" "$work/err" || true
' _ "$here" "$rounds"
