#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl's wall and named-snapshot subcommands inside a namespace lab of two devices (one row
# of two, group 1): `wall status` is ready after a scan (exit 0) and not once a gamma is changed
# behind the console's back (exit 1, naming the drift); `wall show` tells a value the command
# line sent from one a scan read; `wall restore --dry-run` lists exactly the message that puts it
# back and sends nothing, `wall restore` sends it; a damaged record is refused, naming the file,
# until `wall reset` keeps it beside; `snapshot save --name` refuses an existing name without
# --replace and `snapshot apply` takes the name with or without ".json".
# Skips (77) without root or network namespaces.
set -euo pipefail
lab="$VELMORA_SOURCE_DIR/tests/support/netns_lab.sh"
ctl="$VELMORA_BUILD_DIR/bin/velmoractl"

# shellcheck disable=SC2016
exec "$lab" run --devices 2 --cols 2 --all-args "--group 1" -- bash -c '
  set -euo pipefail
  ctl=$1
  fail() { echo "FAIL: $*" >&2; exit 1; }
  read -r d1 d2 <<<"$VELMORA_LAB_DEVICES"
  export XDG_DATA_HOME=$VELMORA_LAB_DIR/data
  record=$XDG_DATA_HOME/com.velmora.console/walls.json
  # What device K received, as its event log holds it.
  received() { grep -c -F "$2" "$VELMORA_LAB_DIR/dev$1/events.jsonl" || true; }
  # A command sent straight to a device, as another tool on the network would: the console never
  # sees it.
  behind_the_back() { printf "%s\n" "$2" >"/dev/tcp/$1/8888"; }

  "$ctl" scan >/dev/null
  status=0
  out=$("$ctl" wall status --group 1) || status=$?
  echo "$out"
  [[ $status == 0 ]] || fail "a scanned wall of two answering devices is not ready ($status)"
  grep -q "^group 1: ready$" <<<"$out" || fail "no ready line"
  grep -Eq "^  \(1,1\) +$d1 +yes" <<<"$out" || fail "no row for $d1"
  grep -Eq "^  \(1,2\) +$d2 +yes" <<<"$out" || fail "no row for $d2"

  # The command line sets the gamma; the record says so, and never calls it read.
  [[ $("$ctl" send "$d2" "{\"cmd\":\"SET_GAMMA\",\"gamma\":1.8}") == "Sent to $d2: 指令发送成功" ]] || fail "send"
  shown=$("$ctl" wall show "$d2")
  echo "$shown"
  grep -Eq "^gamma +1\.8 +sent [0-9]{2}:[0-9]{2} from the command line$" <<<"$shown" ||
    fail "wall show does not say the gamma was sent from the command line"
  grep -Eq "^self_col +2 +read by the scan [0-9]{2}:[0-9]{2}$" <<<"$shown" ||
    fail "wall show does not say the column was read by the scan"
  [[ $("$ctl" wall show "$d2" --json | jq -r .settings.gamma.face) == cli ]] || fail "face in --json"

  # Changed behind the console: drift, not ready.
  behind_the_back "$d2" "{\"cmd\":\"SET_GAMMA\",\"gamma\":2.5}"
  status=0
  out=$("$ctl" wall status --group 1) || status=$?
  echo "$out"
  [[ $status == 1 ]] || fail "a drifted wall exits $status, not 1"
  grep -Eq "^  \(1,2\) +$d2 +yes +drift: gamma 1\.8 -> 2\.5" <<<"$out" || fail "the drift is not named"
  [[ $("$ctl" wall status --group 1 --json | jq -r .ready) == false ]] || fail "--json ready"

  # The dry run lists exactly what puts the gamma back, and sends nothing.
  before=$(received 2 "\\\"gamma\\\":1.8")
  out=$("$ctl" wall restore --group 1 --dry-run)
  echo "$out"
  grep -q "^$d2 (1,2): would send$" <<<"$out" || fail "the dry run does not name $d2"
  grep -qF "  {\"cmd\":\"SET_GAMMA\",\"gamma\":1.8}" <<<"$out" || fail "the dry run does not list SET_GAMMA 1.8"
  ! grep -q "^$d1 " <<<"$out" || fail "the dry run would send to $d1"
  sleep 0.3
  [[ $(received 2 "\\\"gamma\\\":1.8") == "$before" ]] || fail "the dry run sent something"

  out=$("$ctl" wall restore --group 1)
  echo "$out"
  grep -q "^$d2 (1,2): sent$" <<<"$out" || fail "the restore does not say it sent to $d2"
  for _ in $(seq 100); do [[ $(received 2 "\\\"gamma\\\":1.8") -gt $before ]] && break; sleep 0.05; done
  [[ $(received 2 "\\\"gamma\\\":1.8") -gt $before ]] || fail "the device never got SET_GAMMA 1.8 again"
  "$ctl" wall status --group 1 >/dev/null || fail "the wall is not ready after the restore"

  # A damaged record is refused, naming the file, and kept when a fresh one is started.
  cp "$record" "$VELMORA_LAB_DIR/walls.good"
  printf "{ not json" >"$record"
  status=0
  err=$("$ctl" wall status --group 1 2>&1 >/dev/null) || status=$?
  [[ $status == 1 && $err == *walls.json* ]] || fail "a damaged record: exit $status, $err"
  status=0
  err=$("$ctl" wall show "$d1" 2>&1 >/dev/null) || status=$?
  [[ $status == 1 && $err == *walls.json* ]] || fail "wall show of a damaged record: exit $status, $err"
  [[ $(cat "$record") == "{ not json" ]] || fail "the damaged record was overwritten"
  out=$("$ctl" wall reset)
  echo "$out"
  kept=$(sed -n "s/^Started a fresh wall record; the previous one is kept as: //p" <<<"$out")
  [[ -n $kept && $(cat "$kept") == "{ not json" ]] || fail "the bad record is not kept: $out"
  # The fresh record knows nothing until a scan, which it takes; a reset keeps it too, under a
  # name of its own.
  status=0
  "$ctl" wall show "$d1" >/dev/null 2>&1 || status=$?
  [[ $status == 1 ]] || fail "a fresh record knows $d1 (exit $status)"
  "$ctl" wall status --group 1 >/dev/null || fail "the fresh record, once scanned, is not ready"
  again=$(sed -n "s/^Started a fresh wall record; the previous one is kept as: //p" <<<"$("$ctl" wall reset)")
  [[ -n $again && $again != "$kept" && $(cat "$kept") == "{ not json" ]] || fail "a second reset: $again"

  # Named snapshots.
  folder=$XDG_DATA_HOME/com.velmora.console/snapshots
  "$ctl" snapshot save --group 1 --name "show 1" >/dev/null || fail "named save"
  [[ -f "$folder/show 1.json" ]] || fail "no show 1.json in $folder: $(ls "$folder")"
  status=0
  "$ctl" snapshot save --group 1 --name "show 1" >/dev/null 2>&1 || status=$?
  [[ $status == 1 ]] || fail "an existing name was not refused (exit $status)"
  "$ctl" snapshot save --group 1 --name "show 1" --replace >/dev/null || fail "--replace"
  for name in "show 1" "show 1.json"; do
    lines=$("$ctl" snapshot apply "$name" --dry-run)
    grep -q "^$d1 " <<<"$lines" && grep -q "^$d2 " <<<"$lines" || fail "apply --dry-run $name: $lines"
  done
  "$ctl" snapshot list | grep -q "^show 1\.json	" || fail "the list does not name show 1.json"
  echo "velmoractl wall and named snapshots in the lab: ok"
' bash "$ctl"
