#!/bin/bash
# SPDX-License-Identifier: MIT
# velmoractl slice with a scripted "ffmpeg" on PATH: plain and JSON output, exit statuses, and an
# encoder that must not outlive the console when the console is killed.
set -u
ctl="${VELMORA_BUILD_DIR:?}/bin/velmoractl"
[ -x "$ctl" ] || { echo "SKIP: $ctl not built"; exit 77; }

work=$(mktemp -d /tmp/velmora-slice-cli-XXXXXX)
console_pid=""
cleanup() {
  [ -n "$console_pid" ] && kill -KILL "$console_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1)); fi
}

mkdir -p "$work/bin" "$work/media"
cat > "$work/bin/ffmpeg" <<'FAKE'
#!/bin/bash
# Creates the output file (the last argument); fails when the output names the tile in $FAIL_TILE;
# with $HANG_PIDFILE set, records its pid and sleeps in place of encoding.
out="${@: -1}"
if [ -n "${HANG_PIDFILE:-}" ]; then echo $$ > "$HANG_PIDFILE.tmp"; mv "$HANG_PIDFILE.tmp" "$HANG_PIDFILE"; exec sleep 300; fi
[ -n "${FAIL_TILE:-}" ] && [[ "$out" == *"$FAIL_TILE"* ]] && exit 1
: > "$out"
FAKE
chmod 755 "$work/bin/ffmpeg"
export PATH="$work/bin:/usr/bin:/bin"
in="$work/media/show.mp4"
: > "$in"

# Plain progress lines on standard error when it is not a terminal; the written files alone on
# standard output, so that a pipe gets the paths only.
out=$("$ctl" slice "$in" --rows 1 --cols 2 2>"$work/err"); status=$?
check "plain: exit status" 0 "$status"
expected="[0/2] 正在切割：show_(1,1)_组1_01.mp4 (1/2)
[1/2] ✅ show_(1,1)_组1_01.mp4 完成
[1/2] 正在切割：show_(1,2)_组1_02.mp4 (2/2)
[2/2] ✅ show_(1,2)_组1_02.mp4 完成"
check "plain: progress lines" "$expected" "$(cat "$work/err")"
expected="$work/media/show_(1,1)_组1_01.mp4
$work/media/show_(1,2)_组1_02.mp4"
check "plain: files" "$expected" "$out"

# JSON lines exactly like `invoke`.
out=$("$ctl" slice "$in" --rows 1 --cols 1 --prefix " stage " --group 3 --json); status=$?
check "json: exit status" 0 "$status"
expected='{"event":"slice-progress","payload":{"current":0,"message":"正在切割：stage_(1,1)_组3_01.mp4 (1/1)","total":1}}
{"event":"slice-progress","payload":{"current":1,"message":"✅ stage_(1,1)_组3_01.mp4 完成","total":1}}
{"ok":["'"$work"'/media/stage_(1,1)_组3_01.mp4"]}'
check "json: events then ok" "$expected" "$out"
invoke_out=$("$ctl" invoke slice_video '{"inputPath":"'"$in"'","prefix":" stage ","group":3,"rows":1,"cols":1,"blendPct":20,"outWidth":1920,"outHeight":1080}')
check "json: same lines as invoke" "$invoke_out" "$out"

# A failing tile: message on standard error, status 1, no file list.
out=$(FAIL_TILE="_02.mp4" "$ctl" slice "$in" --rows 2 --cols 2 2>"$work/err"); status=$?
check "failure: exit status" 1 "$status"
check "failure: message" "velmoractl slice: $in: 切割 show_(1,2)_组1_02.mp4 时发生错误。" "$(tail -n 1 "$work/err")"
check "failure: no file list" "" "$out"
out=$(FAIL_TILE="_01.mp4" "$ctl" slice "$in" --json); status=$?
check "failure json: last line" '{"error":"切割 show_(1,1)_组1_01.mp4 时发生错误。"}' "$(tail -n 1 <<<"$out")"
check "failure json: exit status" 1 "$status"

# Usage errors.
"$ctl" slice "$in" --size 1920 >/dev/null 2>&1; check "bad --size: exit status" 2 "$?"
"$ctl" slice "$in" --rows 2.5 >/dev/null 2>&1; check "bad --rows: exit status" 2 "$?"
for bad in "--jobs 0" "--jobs 65" "--jobs many" "--frame-rate 24" "--frame-rate Source"; do
  # shellcheck disable=SC2086
  "$ctl" slice "$in" $bad >/dev/null 2>&1; check "bad $bad: exit status" 2 "$?"
done
out=$("$ctl" slice "$in" --rows 2 --cols 2 --jobs 4 --frame-rate 60 2>/dev/null); status=$?
check "--jobs 4: exit status" 0 "$status"
check "--jobs 4: files in tile order" \
  "$(printf "$work/media/show_%s.mp4\n" "(1,1)_组1_01" "(1,2)_组1_02" "(2,1)_组1_03" "(2,2)_组1_04")" \
  "$(grep -v '^\[' <<<"$out")"
help=$("$ctl" slice --help); check "help mentions the file names" 1 "$(grep -c '组<group>' <<<"$help")"

# Killing the console ends the running encoder too.
rm -f "$work/pid"
HANG_PIDFILE="$work/pid" "$ctl" slice "$in" >/dev/null 2>&1 &
console_pid=$!
for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.1; done
encoder=$(cat "$work/pid" 2>/dev/null)
check "hang: encoder started" yes "$([ -n "$encoder" ] && echo yes)"
kill -KILL "$console_pid"; wait "$console_pid" 2>/dev/null; console_pid=""
gone=no
for _ in $(seq 50); do
  # An ended process may linger as a zombie until it is reaped; either way it is not running.
  state=$(awk '{print $3}' "/proc/$encoder/stat" 2>/dev/null)
  if [ -z "$state" ] || [ "$state" = Z ]; then gone=yes; break; fi
  sleep 0.1
done
check "hang: encoder ended with the console" yes "$gone"
[ "$gone" = yes ] || kill -KILL "$encoder" 2>/dev/null

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
