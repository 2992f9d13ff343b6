#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A network-namespace lab for Velmora tests and demos: one console namespace with a bridge and
# N device namespaces, each running velmora-devsim, so broadcasts (discovery, global commands)
# never leave the lab. Needs root and `ip netns`; exits 77 (the ctest skip code) otherwise.
#
#   netns_lab.sh run  [LAB OPTIONS] -- COMMAND [ARGS...]   lab up, COMMAND in the console
#                                                          namespace, lab down; COMMAND's status
#   netns_lab.sh up   [LAB OPTIONS]                        lab up; prints its folder
#   netns_lab.sh exec --dir DIR -- COMMAND [ARGS...]       COMMAND in the console namespace
#   netns_lab.sh device-exec --dir DIR K -- COMMAND...     COMMAND in device K's namespace
#   netns_lab.sh down --dir DIR                            stop the devices, delete everything
#
# LAB OPTIONS
#   --devices N            number of devices (default 3, at most 1000)
#   --dir DIR              the lab's folder (default: a new folder under $TMPDIR or /tmp)
#   --name NAME            namespace prefix (default vlab<pid>); namespaces NAME-c, NAME-dK
#   --devsim PATH          simulator binary (default $VELMORA_DEVSIM, else
#                          $VELMORA_BUILD_DIR/bin/velmora-devsim)
#   --cols C               devices get row/col in a C-column matrix, row by row (default N)
#   --all-args "ARGS"      extra velmora-devsim options for every device (split on white space,
#                          no quoting: texts with spaces cannot be given)
#   --device-args K "ARGS" extra options for device K only (repeatable; 1-based)
#   --netem "PARAMS"         tc netem on every link, both directions, e.g. "delay 20ms loss 5%"
#   --device-netem K "PARAMS" netem on device K's link only (repeatable)
#   --ready-timeout SEC    how long to wait for every device's ready line (default 60)
#   --keep-dir             keep the folder after `run` / `down` (logs stay readable)
#   --loopback             no bridge and no device namespaces: device K listens on 127.0.0.(10+K)
#                          on the console namespace's own loopback (at most 240 devices, no
#                          black hole); the simulator's shared-port mode, as on one machine
#
# Addresses: console bridge br0 10.77.0.1/16 with a route for 255.255.255.255; device K is
# 10.77.0.(10+K) (continuing into 10.77.1.x past K=245). 10.77.0.99 never answers: a permanent
# neighbour entry with an unused hardware address makes TCP connects to it hang (device 89
# would have that address, so labs use at most 88 devices unless they ignore the black hole).
#
# Inside `run`/`exec` the command sees:
#   VELMORA_LAB_DIR        the lab folder; device K's files are in $VELMORA_LAB_DIR/devK/
#                          (storage/, events.jsonl = its event log); one velmora-devsim process
#                          serves them all ($VELMORA_LAB_DIR/devsim.{pid,stdout,stderr},
#                          devices.conf holds each device's options). To take one device off
#                          the network: device-exec --dir DIR K -- ip link set eth0 down
#   VELMORA_LAB_DEVICES    the device addresses, space separated, in order
#   VELMORA_LAB_BLACKHOLE  10.77.0.99 (empty with --loopback)
#   VELMORA_LAB_CONSOLE_NS the console namespace's name
set -Eeuo pipefail

readonly BLACKHOLE=10.77.0.99
readonly BLACKHOLE_MAC=02:00:00:00:00:99

die() { echo "netns_lab: $*" >&2; exit 1; }
skip() { echo "netns_lab: SKIP: $*" >&2; exit 77; }

device_address() {  # K -> 10.77.x.y
  local n=$(( $1 + 10 ))
  echo "10.77.$(( n / 256 )).$(( n % 256 ))"
}

check_platform() {
  [[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces)"
  command -v ip >/dev/null || skip "the ip command (iproute2) is not installed"
  ip netns list >/dev/null 2>&1 || skip "ip netns is unavailable"
  local probe="vlabprobe$$"
  ip netns add "$probe" 2>/dev/null || skip "cannot create a network namespace here"
  ip netns del "$probe"
}

load_lab() {  # --dir DIR -> the variables written by `up`
  [[ -f "$1/lab.env" ]] || die "$1 holds no lab (lab.env missing)"
  # shellcheck disable=SC1091
  source "$1/lab.env"
}

# Stops the devices (by the simulator's recorded process id) and deletes every namespace of the
# lab.
teardown() {
  local dir=$1 name=$2 count=$3 keep=$4
  local k pid waited=0
  if [[ -f "$dir/devsim.pid" ]]; then
    pid=$(<"$dir/devsim.pid")
    if kill -TERM "$pid" 2>/dev/null; then
      while kill -0 "$pid" 2>/dev/null && (( waited < 200 )); do sleep 0.05; waited=$(( waited + 1 )); done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  {
    echo "netns del $name-c"
    for (( k = 1; k <= count; k++ )); do echo "netns del $name-d$k"; done
  } > "$dir/teardown.batch"
  ip -force -batch "$dir/teardown.batch" >/dev/null 2>&1 || true
  if [[ $keep -eq 0 ]]; then rm -rf "$dir"; fi
}

# netem on both ends of every bridge link: the console-side veth delays what goes to the device,
# the device's eth0 what comes back.
lab_netem() {
  local name=$1 devices=$2 console=$3 netem=$4
  local -n per_device_netem=$5
  local k setting
  for (( k = 1; k <= devices; k++ )); do
    setting=${per_device_netem[$k]:-$netem}
    [[ -n $setting ]] || continue
    # shellcheck disable=SC2086
    tc -n "$console" qdisc add dev "v$k" root netem $setting
    # shellcheck disable=SC2086
    tc -n "$name-d$k" qdisc add dev eth0 root netem $setting
  done
}

lab_up() {
  local devices=3 dir="" name="vlab$$" devsim="" cols="" all_args="" netem="" timeout=60 keep=0 loopback=0
  declare -A device_args=() device_netem=()
  while (( $# )); do
    case $1 in
      --devices) devices=$2; shift 2 ;;
      --dir) dir=$2; shift 2 ;;
      --name) name=$2; shift 2 ;;
      --devsim) devsim=$2; shift 2 ;;
      --cols) cols=$2; shift 2 ;;
      --all-args) all_args=$2; shift 2 ;;
      --device-args) device_args[$2]=$3; shift 3 ;;
      --netem) netem=$2; shift 2 ;;
      --device-netem) device_netem[$2]=$3; shift 3 ;;
      --ready-timeout) timeout=$2; shift 2 ;;
      --keep-dir) keep=1; shift ;;
      --loopback) loopback=1; shift ;;
      *) die "unknown option $1" ;;
    esac
  done
  [[ $devices =~ ^[0-9]+$ ]] && (( devices >= 1 && devices <= 1000 )) || die "--devices must be 1..1000"
  (( loopback == 0 || devices <= 240 )) || die "--loopback takes at most 240 devices"
  cols=${cols:-$devices}
  if [[ -z $devsim ]]; then
    devsim=${VELMORA_DEVSIM:-${VELMORA_BUILD_DIR:-}/bin/velmora-devsim}
  fi
  [[ -x $devsim ]] || die "velmora-devsim not found at '$devsim' (give --devsim or VELMORA_BUILD_DIR)"
  check_platform
  local auto_dir=0
  if [[ -z $dir ]]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/velmora-lab.XXXXXX")
    auto_dir=1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local console="$name-c" k

  local addresses=()
  for (( k = 1; k <= devices; k++ )); do
    if (( loopback )); then addresses+=("127.0.0.$(( k + 10 ))"); else addresses+=("$(device_address "$k")"); fi
    mkdir -p "$dir/dev$k/storage"
  done
  cat > "$dir/lab.env" <<ENV
LAB_NAME=$name
LAB_DEVICES=$devices
LAB_CONSOLE_NS=$console
LAB_ADDRESSES="${addresses[*]}"
LAB_KEEP=$(( keep || !auto_dir ))
LAB_BLACKHOLE=$( (( loopback )) || echo "$BLACKHOLE")
ENV
  # From here on a failure removes whatever was built.
  trap 'teardown "$dir" "$name" "$devices" "$(( keep || !auto_dir ))"; trap - ERR; exit 1' ERR INT TERM

  # One ip process per batch: the namespaces, then the console side of every link.
  {
    echo "netns add $console"
    if (( !loopback )); then
      for (( k = 1; k <= devices; k++ )); do echo "netns add $name-d$k"; done
    fi
  } > "$dir/netns.batch"
  ip -batch "$dir/netns.batch"
  if (( loopback )); then
    # Without "src" the kernel sends a broadcast on lo from 0.0.0.0, which nobody can answer.
    printf 'link set lo up\nroute add 255.255.255.255/32 dev lo src 127.0.0.1\n' > "$dir/console.batch"
    ip -n "$console" -batch "$dir/console.batch"
    if [[ -n $netem ]]; then
      # shellcheck disable=SC2086
      tc -n "$console" qdisc add dev lo root netem $netem
    fi
  else
    {
      echo "link set lo up"
      echo "link add br0 type bridge"
      echo "addr add 10.77.0.1/16 dev br0"
      echo "link set br0 up"
      echo "route add 255.255.255.255/32 dev br0"
      for (( k = 1; k <= devices; k++ )); do
        echo "link add v$k type veth peer name eth0 netns $name-d$k"
        echo "link set v$k master br0"
        echo "link set v$k up"
      done
      # After the ports join: enslaving a port flushes the bridge's neighbour entries.
      echo "neigh replace $BLACKHOLE lladdr $BLACKHOLE_MAC dev br0 nud permanent"
    } > "$dir/console.batch"
    ip -n "$console" -batch "$dir/console.batch"
    lab_netem "$name" "$devices" "$console" "$netem" device_netem
  fi

  # One simulator process runs every device: it enters each namespace in turn, brings its eth0
  # up with the device's address and opens that device's sockets (a socket stays in the
  # namespace it was made in), so neither netem-free links nor devices cost a process each.
  local row col where
  for (( k = 1; k <= devices; k++ )); do
    row=$(( (k - 1) / cols + 1 ))
    col=$(( (k - 1) % cols + 1 ))
    if (( loopback )); then
      where="--netns $console --address ${addresses[k-1]}"
    else
      where="--netns $name-d$k --configure-interface eth0=${addresses[k-1]}/16 --address 0.0.0.0 --allow-remote"
    fi
    echo "$where --storage $dir/dev$k/storage --log $dir/dev$k/events.jsonl --row $row --col $col" \
      "--matrix-rows $(( (devices + cols - 1) / cols )) --matrix-cols $cols $all_args ${device_args[$k]:-}"
  done > "$dir/devices.conf"
  "$devsim" --instances "$dir/devices.conf" > "$dir/devsim.stdout" 2> "$dir/devsim.stderr" < /dev/null &
  echo $! > "$dir/devsim.pid"

  local deadline=$(( SECONDS + timeout )) ready
  while :; do
    ready=$(grep -c '^ready ' "$dir/devsim.stdout" 2>/dev/null || true)
    (( ready == devices )) && break
    if ! kill -0 "$(<"$dir/devsim.pid")" 2>/dev/null; then
      echo "netns_lab: velmora-devsim ended before its devices were ready:" >&2
      cat "$dir/devsim.stderr" >&2
      false
    fi
    if (( SECONDS >= deadline )); then
      echo "netns_lab: devices not ready after ${timeout}s" >&2
      false
    fi
    sleep 0.05
  done
  trap - ERR INT TERM
  echo "$dir"
}

lab_exec() {  # namespace-suffix dir -- command...
  local which=$1 dir=$2
  shift 2
  load_lab "$dir"
  exec ip netns exec "$LAB_NAME-$which" env VELMORA_LAB_DIR="$dir" VELMORA_LAB_DEVICES="$LAB_ADDRESSES" \
    VELMORA_LAB_BLACKHOLE="$LAB_BLACKHOLE" VELMORA_LAB_CONSOLE_NS="$LAB_CONSOLE_NS" "$@"
}

main() {
  (( $# )) || die "usage: netns_lab.sh run|up|exec|device-exec|down ... (see the comment at the top)"
  local command=$1
  shift
  case $command in
    up)
      lab_up "$@"
      ;;
    run)
      local lab_args=()
      while (( $# )) && [[ $1 != -- ]]; do lab_args+=("$1"); shift; done
      [[ ${1:-} == -- ]] || die "run needs -- COMMAND"
      shift
      (( $# )) || die "run needs a command after --"
      local dir
      dir=$(lab_up "${lab_args[@]}") || exit $?
      load_lab "$dir"
      trap 'teardown "$dir" "$LAB_NAME" "$LAB_DEVICES" "$LAB_KEEP"' EXIT
      local status=0
      ip netns exec "$LAB_CONSOLE_NS" env VELMORA_LAB_DIR="$dir" VELMORA_LAB_DEVICES="$LAB_ADDRESSES" \
        VELMORA_LAB_BLACKHOLE="$LAB_BLACKHOLE" VELMORA_LAB_CONSOLE_NS="$LAB_CONSOLE_NS" "$@" || status=$?
      exit "$status"
      ;;
    exec)
      [[ ${1:-} == --dir && ${3:-} == -- ]] || die "usage: exec --dir DIR -- COMMAND..."
      local dir=$2
      shift 3
      lab_exec c "$dir" "$@"
      ;;
    device-exec)
      [[ ${1:-} == --dir && ${4:-} == -- ]] || die "usage: device-exec --dir DIR K -- COMMAND..."
      local dir=$2 k=$3
      shift 4
      lab_exec "d$k" "$dir" "$@"
      ;;
    down)
      [[ ${1:-} == --dir ]] || die "usage: down --dir DIR [--keep-dir]"
      local dir=$2 keep=0
      [[ ${3:-} == --keep-dir ]] && keep=1
      load_lab "$dir"
      teardown "$dir" "$LAB_NAME" "$LAB_DEVICES" "$(( keep || LAB_KEEP ))"
      ;;
    *) die "unknown command $command" ;;
  esac
}

main "$@"
