#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Name resolution of the upload, inside a network namespace of its own (names other than
# localhost are never resolved on the machine's own network). The namespace's hosts file gives
# "velmora-board" two addresses: the first refuses, the second is velmora-devsim; the upload must
# try both and succeed. A name whose only address refuses reports the last attempt's error; an
# unknown name (the namespace's resolver is a dead loopback address) reports the lookup failure.
# Skips (77) without root or network namespaces.
set -euo pipefail
ctl="$VELMORA_BUILD_DIR/bin/velmoractl"
devsim="$VELMORA_BUILD_DIR/bin/velmora-devsim"

[[ $(id -u) == 0 ]] || { echo "SKIP: needs root for ip netns"; exit 77; }
ns="velmora-upload-$$"
ip netns add "$ns" 2>/dev/null || { echo "SKIP: cannot create a network namespace"; exit 77; }
work=$(mktemp -d)
devsim_pid=""
cleanup() {
  [[ -n $devsim_pid ]] && kill "$devsim_pid" 2>/dev/null && wait "$devsim_pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT

# `ip netns exec` mounts these over /etc/hosts and /etc/resolv.conf for the commands it runs.
mkdir -p "/etc/netns/$ns"
printf '127.0.0.3 velmora-board\n127.0.0.9 velmora-board\n127.0.0.3 refusing-board\n' > "/etc/netns/$ns/hosts"
printf 'nameserver 127.0.0.1\n' > "/etc/netns/$ns/resolv.conf"
ip -n "$ns" link set lo up

# The refusing address must come first for the test to mean anything; ask the resolver the way
# the upload does (AF_UNSPEC, stream sockets, no AI_ADDRCONFIG).
order=$(ip netns exec "$ns" python3 -c "import socket; print(' '.join(a[4][0] for a in
  socket.getaddrinfo('velmora-board', 8889, socket.AF_UNSPEC, socket.SOCK_STREAM)))")
[[ $order == "127.0.0.3 127.0.0.9" ]] || { echo "unexpected lookup order: $order"; exit 1; }

mkdir -p "$work/storage"
ip netns exec "$ns" "$devsim" --address 127.0.0.9 --storage "$work/storage" > "$work/devsim.out" 2>&1 &
devsim_pid=$!
for _ in $(seq 200); do grep -q '^ready ' "$work/devsim.out" && break; sleep 0.05; done
grep -q '^ready ' "$work/devsim.out" || { echo "devsim did not start:"; cat "$work/devsim.out"; exit 1; }

head -c 150000 /dev/urandom > "$work/clip.bin"
fail=0
expect() {  # expect LABEL EXPECTED-EXIT EXPECTED-STDERR-PREFIX -- command...
  local label=$1 code=$2 prefix=$3; shift 4
  local status=0
  "$@" > "$work/out" 2> "$work/err" || status=$?
  local err; err=$(cat "$work/err")
  if [[ $status != "$code" || $err != "$prefix"* ]]; then
    echo "FAIL $label: exit $status, stderr [$err]"; fail=1
  else
    echo "ok   $label: exit $status ${err:+[$err]}"
  fi
}

expect "tries every address" 0 "" -- ip netns exec "$ns" "$ctl" upload velmora-board "$work/clip.bin"
cmp "$work/clip.bin" "$work/storage/clip.bin" || { echo "FAIL stored file differs"; fail=1; }
expect "only a refusing address" 1 "velmoractl upload: $work/clip.bin to refusing-board: 无法连接目标设备：Connection refused (os error 111)" -- \
  ip netns exec "$ns" "$ctl" upload refusing-board "$work/clip.bin"
expect "unknown name" 1 "velmoractl upload: $work/clip.bin to nowhere-board: 无法连接目标设备：failed to lookup address information: " -- \
  ip netns exec "$ns" "$ctl" upload nowhere-board "$work/clip.bin"

[[ $fail == 0 ]] && echo "3 passed, 0 failed"
exit "$fail"
