#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl follows the conventions of git and curl: a mistyped word is named with the nearest
# right one (exit 2), `help [SUBCOMMAND]`, options checked before any child starts, a malformed
# address refused in every subcommand before any lookup, listings plain in a pipe and tables on a
# terminal (through `script`), progress and FFmpeg's output on standard error, failure lines that
# name the subcommand and their target, and the configuration template a device takes.
# Loopback only: the one device is a simulator on a 127/8 address; the upload of a malformed
# address runs in a network namespace of its own (skipped without root).
set -u
ctl="$VELMORA_BUILD_DIR/bin/velmoractl"
devsim="$VELMORA_BUILD_DIR/bin/velmora-devsim"
work=$(mktemp -d)
device_pid=""
cleanup() {
  [ -n "$device_pid" ] && kill "$device_pid" 2>/dev/null && wait "$device_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/data"
failures=0
checks=0

# run ARGS...: sets status, out and err.
run() {
  "$ctl" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
check() {  # check NAME EXPECTED ACTUAL
  checks=$((checks + 1))
  if [ "$2" == "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1)); fi
}
# On a terminal: standard output and standard error both on one, carriage returns dropped.
on_terminal() { script -qec "$*" /dev/null </dev/null | tr -d '\r'; }

# --- Mistyped words: the word, the nearest right one, exit 2 ------------------------------------
while IFS='|' read -r args want; do
  # shellcheck disable=SC2086
  run $args
  check "usage: velmoractl $args" "2 $want" "$status $err"
done <<'CASES'
fils 127.0.0.12|velmoractl: 'fils' is not a velmoractl command. Did you mean 'files'? See 'velmoractl --help'.
snapshot sav|velmoractl snapshot: 'sav' is not a velmoractl snapshot command. Did you mean 'save'? See 'velmoractl snapshot --help'.
wall stats|velmoractl wall: 'stats' is not a velmoractl wall command. Did you mean 'status'? See 'velmoractl wall --help'.
--versio|velmoractl: unknown option '--versio'. Did you mean '--version'?
slice x.mp4 --row 2|velmoractl slice: unknown option '--row'. Did you mean '--rows'?
watch --intervall=3|velmoractl watch: unknown option '--intervall'. Did you mean '--interval'?
xyzzy|velmoractl: 'xyzzy' is not a velmoractl command. See 'velmoractl --help'.
help fils|velmoractl: 'fils' is not a velmoractl command. Did you mean 'files'? See 'velmoractl --help'.
|velmoractl: a subcommand is required. See 'velmoractl help'.
files|velmoractl files: IP is required. See 'velmoractl files --help'.
snapshot|velmoractl snapshot: A subcommand is required. See 'velmoractl snapshot --help'.
config|velmoractl config: IP and FILE are required (or --template)
CASES

run help
check "help: the program's help" "0 yes" "$status $(grep -q '^Usage: velmoractl \[OPTIONS\] SUBCOMMAND$' <<<"$out" && grep -q '^  snapshot ' <<<"$out" && echo yes)"
run help snapshot save
check "help SUBCOMMAND: its help" "0 yes" "$status $(grep -q '^Usage: velmoractl snapshot save \[OPTIONS\]$' <<<"$out" && grep -q -- '--replace' <<<"$out" && echo yes)"
run --version
check "--version" "0 yes" "$status $(grep -Eq '^velmoractl [0-9]' <<<"$out" && echo yes)"
run invoke scan_device
check "invoke: an unknown command is a usage error" "2" "$status"
check "invoke: the table's answer unchanged" '{"error":"Command scan_device not found"}' "$out"
check "invoke: the nearest command" "velmoractl invoke: 'scan_device' is not a backend command. Did you mean 'scan_devices'? See 'velmoractl commands'." "$err"

# --- Options checked before any child starts -------------------------------------------------------
mkdir -p "$work/bin" "$work/media"
# An "ffmpeg" that only says it ran: a refused option must never get this far.
printf '#!/bin/sh\ntouch "%s/ffmpeg-ran"\nexit 1\n' "$work" >"$work/bin/ffmpeg"
chmod 755 "$work/bin/ffmpeg"
clip="$work/media/show.mp4"
: >"$clip"
while IFS='|' read -r args want; do
  rm -f "$work/ffmpeg-ran"
  # shellcheck disable=SC2086
  PATH="$work/bin:$PATH" run $args
  check "refused: $args" "2 $want no child" "$status $err $([ -e "$work/ffmpeg-ran" ] && echo child ran || echo no child)"
done <<CASES
slice $clip --rows 0|velmoractl slice: --rows: expected a whole number from 1, got 0. See 'velmoractl slice --help'.
slice $clip --cols 0|velmoractl slice: --cols: expected a whole number from 1, got 0. See 'velmoractl slice --help'.
slice $clip --blend 150|velmoractl slice: --blend: expected a whole number from 0 to 99, got 150. See 'velmoractl slice --help'.
slice $clip --blend -5|velmoractl slice: --blend: expected a whole number from 0 to 99, got -5. See 'velmoractl slice --help'.
slice $clip --size 0x0|velmoractl slice: --size: expected WIDTHxHEIGHT, each from 1, e.g. 1920x1080. See 'velmoractl slice --help'.
slice $clip --size 1920x0|velmoractl slice: --size: expected WIDTHxHEIGHT, each from 1, e.g. 1920x1080. See 'velmoractl slice --help'.
slice $work/media/none.mp4|velmoractl slice: INPUT: $work/media/none.mp4: No such file or directory (os error 2). See 'velmoractl slice --help'.
slice $work/media|velmoractl slice: INPUT: $work/media: not a regular file. See 'velmoractl slice --help'.
distribute $clip --group 1 --blend 100|velmoractl distribute: --blend: expected a whole number from 0 to 99, got 100. See 'velmoractl distribute --help'.
distribute $clip --group 1 --size 0x1080|velmoractl distribute: --size: expected WIDTHxHEIGHT, each from 1, e.g. 1920x1080. See 'velmoractl distribute --help'.
snapshot save --group 1 --cols 0|velmoractl snapshot save: --cols: expected a whole number from 1, got 0. See 'velmoractl snapshot save --help'.
watch --interval 4000|velmoractl watch: --interval: expected seconds from 0 to 3600, got 4000. See 'velmoractl watch --help'.
CASES
# The table's own command keeps its rules: a matrix of no rows is no tiles, not a refusal.
PATH="$work/bin:$PATH" run invoke slice_video "{\"inputPath\":\"$clip\",\"prefix\":\"\",\"group\":1,\"rows\":0,\"cols\":1,\"blendPct\":20,\"outWidth\":1920,\"outHeight\":1080}"
check "invoke slice_video: the table's answer" '0 {"ok":[]}' "$status $out"
# Each address option's refusal gives an example of its own kind (refused before anything binds).
run serve --osc nope
check "serve --osc: an OSC example" "2 velmoractl serve: --osc: expected ADDR:PORT (for example 127.0.0.1:9871), got \"nope\"" "$status $err"
run serve --osc 127.0.0.1:9 --osc-feedback nope
check "serve --osc-feedback: a feedback example" "2 velmoractl serve: --osc-feedback: expected ADDR:PORT (for example 127.0.0.1:9872), got \"nope\"" "$status $err"
help=$("$ctl" serve --help)
check "serve --help names event-types and openapi.json" "2" "$(grep -cE 'GET  /api/v1/(event-types|openapi\.json) ' <<<"$help")"
check "serve --help: the interval without CLI11's range notation" "0" "$(grep -c 'FLOAT' <<<"$help")"

# --- A malformed IPv4 address is refused as one, everywhere ---------------------------------------
bad=192.168.1.300
for args in "files $bad" "send $bad {\"cmd\":\"PLAY\"}" "query $bad {\"cmd\":\"LIST_FILES\"}" \
  "delete $bad a.mp4" "config $bad $clip" "wall show $bad" "wall show $bad --config"; do
  # shellcheck disable=SC2086
  run $args
  check "malformed address: ${args%% $bad*}" "2 velmoractl ${args%% $bad*}: IP 格式错误：$bad" "$status $err"
done
# The upload takes host names, so its refusal is checked where a lookup could not leave anyway.
if unshare -n true 2>/dev/null; then
  out=$(unshare -n "$ctl" upload "$bad" "$clip" 2>&1); status=$?
  check "malformed address: upload" "2 velmoractl upload: $clip to $bad: IP 格式错误：$bad" "$status $out"
else
  echo "skip malformed address: upload (no network namespace without root)"
fi

# --- Listings: records in a pipe, tables on a terminal ---------------------------------------------
"$ctl" invoke save_snapshot '{"groupId":7,"matrixRows":2,"matrixCols":2,"devices":[],"name":"show a"}' >/dev/null
run snapshot list
check "snapshot list in a pipe: one tab-separated record" "yes" \
  "$(grep -Eq $'^show a\\.json\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\t7\t2 x 2\t0$' <<<"$out" && [ "$(wc -l <<<"$out")" = 1 ] && echo yes)"
tty=$(on_terminal "$ctl" snapshot list)
check "snapshot list on a terminal: folder, header, row without nanoseconds" "yes" \
  "$(grep -q 'snapshots:$' <<<"$tty" && grep -Eq '^NAME +TAKEN +GROUP +MATRIX +DEVICES$' <<<"$tty" &&
     grep -Eq '^show a\.json +[0-9-]{10} [0-9:]{8} UTC +7 +2 x 2 +0$' <<<"$tty" && echo yes)"
run snapshot show "show a"
check "snapshot show: the time to the second" "yes" "$(grep -Eq 'taken [0-9-]{10} [0-9:]{8} UTC \(format' <<<"$out" && echo yes)"
# A snapshot file that does not read is the file's failure (exit 1), whatever its fault: a number
# out of range too, which the argument decoder would call the request's.
fixture="$VELMORA_SOURCE_DIR/tests/data/snapshots/group_out_of_range.json"
run invoke import_snapshot "{\"path\":\"$fixture\"}"
check "a malformed snapshot file: invoke" "1" "$status"
run snapshot apply "$fixture" --dry-run
check "a malformed snapshot file: snapshot apply" "1 velmoractl snapshot apply: $fixture: invalid value: integer \`99999999999\`, expected i32 at line 1 column 56" "$status $err"
rm -rf "$XDG_DATA_HOME"
run snapshot list
check "an empty listing in a pipe prints nothing" "0 " "$status $out"

# --- Slice: paths on standard output, progress and FFmpeg on standard error ------------------------
if command -v ffmpeg >/dev/null; then
  real="$work/media/clip.mp4"
  ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=0.2:size=160x90:rate=10 \
    -pix_fmt yuv420p "$real"
  out=$("$ctl" slice "$real" --rows 1 --cols 2 --size 80x90 2>"$work/err"); status=$?
  check "slice in a pipe: the paths alone" "0 $work/media/clip_(1,1)_组1_01.mp4
$work/media/clip_(1,2)_组1_02.mp4" "$status $out"
  check "slice in a pipe: progress and FFmpeg on standard error" "yes" \
    "$(grep -q '^\[2/2\] ' "$work/err" && grep -q 'ffmpeg version' "$work/err" && echo yes)"
  tty=$(on_terminal "$ctl" slice "$real" --rows 1 --cols 2 --size 80x90)
  check "slice on a terminal: the bar, FFmpeg hidden" "yes" \
    "$(grep -q '100% \[#' <<<"$tty" && ! grep -q 'ffmpeg version' <<<"$tty" && echo yes)"
  tty=$(on_terminal "$ctl" slice "$real" --rows 1 --cols 2 --size 80x90 --verbose)
  check "slice --verbose on a terminal: FFmpeg shown" "yes" "$(grep -q 'ffmpeg version' <<<"$tty" && echo yes)"
  check "no FFmpeg log left behind" "" "$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'velmoractl-ffmpeg-*' -newer "$real" 2>/dev/null)"
else
  echo "skip slice output (ffmpeg is not installed)"
fi

# --- A device: success lines name what was done to whom; the configuration template ------------------
ip="127.$((100 + RANDOM % 100)).$((RANDOM % 256)).$((2 + RANDOM % 250))"
"$devsim" --address "$ip" --udp-port 0 --tcp-port 8888 --upload-port 0 --log "$work/device.log" \
  >"$work/device.out" 2>&1 &
device_pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$work/device.out" && break; sleep 0.05; done
run send "$ip" '{"cmd":"SET_GAMMA","gamma":1.8}'
check "send names the device" "0 Sent to $ip: 指令发送成功" "$status $out"
"$ctl" config --template >"$work/template.json"
check "the template: sixteen fields, each under its comment" "16 16" \
  "$(grep -c '^  "' "$work/template.json") $(grep -c '^  //' "$work/template.json")"
run config "$ip" "$work/template.json"
check "the template is a record the device takes" "0 Sent the configuration of $work/template.json to $ip: 指令发送成功" "$status $out"
for _ in $(seq 100); do grep -q SET_CONFIG "$work/device.log" && break; sleep 0.05; done
check "the device got the page's defaults" "yes" \
  "$(grep -F 'SET_CONFIG' "$work/device.log" | grep -F '\"blend_pct\":20' | grep -F '\"enable_feather\":true' | grep -qF '\"matrix_rows\":1' && echo yes)"
run wall show "$ip" --config
check "wall show --config: every field known after a whole record" "0 0 16" \
  "$status $(grep -c 'not known' <<<"$out") $(grep -c '^  "' <<<"$out")"
check "wall show --config: what was sent" "yes" "$(grep -q '^  "blend_percentage": 20,$' <<<"$out" && echo yes)"
printf '%s\n' "$out" >"$work/known.json"
run config "$ip" "$work/known.json"
check "wall show --config is a record the device takes" "0" "$status"
run wall show 127.0.0.254 --config
check "wall show --config of a device the record lacks" "1 velmoractl wall show: 127.0.0.254: 墙面记录中没有设备：127.0.0.254" "$status $err"
run config "$ip" "$work/none.json"
check "config names the file and the reason" "1 velmoractl config: $work/none.json: No such file or directory (os error 2)" "$status $err"

echo "$((checks - failures)) of $checks checks passed"
[ $failures -eq 0 ]
