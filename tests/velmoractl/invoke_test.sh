#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl invoke: the machine interface (one JSON line per event, one final line, exit status).
set -u
ctl="$VELMORA_BUILD_DIR/bin/velmoractl"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
failures=0

expect() {  # expect NAME EXPECTED_STATUS EXPECTED_STDOUT ACTUAL_STATUS ACTUAL_STDOUT
  if [ "$2" != "$4" ] || [ "$3" != "$5" ]; then
    echo "FAIL $1: expected status $2 and [$3], got status $4 and [$5]"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

out=$("$ctl" invoke scan_device 2>/dev/null); expect "unknown command" 2 '{"error":"Command scan_device not found"}' $? "$out"

out=$("$ctl" invoke save_snapshot '{"groupId":1}' 2>/dev/null)
expect "argument error" 2 '{"error":"invalid args `matrixRows` for command `save_snapshot`: command save_snapshot missing required key matrixRows"}' $? "$out"

out=$("$ctl" invoke save_snapshot 'not json' 2>"$work/err"); status=$?
expect "ARGS not JSON" 2 "" $status "$out"
grep -q "not JSON" "$work/err" || { echo "FAIL usage message missing"; failures=$((failures + 1)); }

out=$("$ctl" 2>/dev/null); expect "no subcommand" 2 "" $? "$out"

saved=$(echo '{"groupId":7,"matrixRows":2,"matrixCols":2,"devices":[]}' | "$ctl" invoke save_snapshot -); status=$?
name=$(sed -n 's/^{"ok":"快照已保存：\(snapshot_[0-9_]*\.json\)"}$/\1/p' <<<"$saved")
expect "save from stdin" 0 "$saved" $status "$saved"
[ -n "$name" ] || { echo "FAIL unexpected save answer: $saved"; failures=$((failures + 1)); }

out=$("$ctl" invoke load_snapshot "{\"filename\":\"$name\"}"); status=$?
case "$out" in
  '{"ok":{"version":"1.0","timestamp":"'*'","group_id":7,"matrix_rows":2,"matrix_cols":2,"devices":[]}}') expect "load" 0 x $status x ;;
  *) expect "load" 0 "(round trip)" $status "$out" ;;
esac

"$ctl" --help | grep -q invoke || { echo "FAIL --help does not list invoke"; failures=$((failures + 1)); }
"$ctl" invoke --help | grep -q save_snapshot || { echo "FAIL invoke --help does not list the commands"; failures=$((failures + 1)); }
for listed in list_snapshots import_snapshot apply_snapshot; do
  "$ctl" invoke --help | grep -q "^  $listed {" || { echo "FAIL invoke --help does not list $listed"; failures=$((failures + 1)); }
done

out=$("$ctl" invoke list_snapshots); status=$?
case "$out" in
  '{"ok":[{"filename":"'"$name"'","groupId":7,"timestamp":"'*'","devices":0}]}') expect "list" 0 x $status x ;;
  *) expect "list" 0 "(the saved snapshot)" $status "$out" ;;
esac

# A FIFO given to snapshot apply is refused at once, not read without end.
mkfifo "$work/pipe.json"
out=$(timeout 10 "$ctl" snapshot apply "$work/pipe.json" --dry-run 2>&1); status=$?
expect "snapshot apply FIFO" 1 "velmoractl snapshot apply: cannot read $work/pipe.json: not a regular file" $status "$out"

echo "$((9 - failures)) passed, $failures failed"
[ $failures -eq 0 ]
