#!/bin/bash
# SPDX-License-Identifier: MIT
# velmoractl slice with Debian's FFmpeg on a generated clip: a 2 x 2 cut at 320x180 gives four
# H.264 yuv420p MP4 files of the tile size, and the tiles show different parts of the picture.
set -u
ctl="${VELMORA_BUILD_DIR:?}/bin/velmoractl"
[ -x "$ctl" ] || { echo "SKIP: $ctl not built"; exit 77; }
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "SKIP: ffmpeg/ffprobe not installed"; exit 77; }

work=$(mktemp -d /tmp/velmora-slice-ffmpeg-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  if [ "$2" == "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1)); fi
}

mkdir -p "$work/source clips"
clip="$work/source clips/test pattern.mp4"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=1:size=640x360:rate=25 \
  -pix_fmt yuv420p "$clip" || { echo "FAIL could not generate the clip"; exit 1; }

out=$("$ctl" slice "$clip" --rows 2 --cols 2 --size 320x180 --blend 20 --group 2 2>"$work/ffmpeg.log")
status=$?
check "exit status" 0 "$status"
[ "$status" -eq 0 ] || cat "$work/ffmpeg.log"

names=()
for tile in "(1,1)_组2_01" "(1,2)_组2_02" "(2,1)_组2_03" "(2,2)_组2_04"; do
  names+=("$work/source clips/test pattern_$tile.mp4")
done
check "written files listed" "$(printf '%s\n' "${names[@]}")" "$(grep -v '^\[' <<<"$out")"

for file in "${names[@]}"; do
  info=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt,r_frame_rate \
    -of default=noprint_wrappers=1 "$file" 2>&1)
  check "$(basename "$file"): stream" \
    "$(printf 'codec_name=h264\nwidth=320\nheight=180\npix_fmt=yuv420p\nr_frame_rate=30/1')" \
    "$(awk -F= '{a[$1]=$0} END {print a["codec_name"]; print a["width"]; print a["height"]; print a["pix_fmt"]; print a["r_frame_rate"]}' <<<"$info")"
done

# Each tile is its own part of the wall: no two first frames are the same picture.
sums=$(for file in "${names[@]}"; do
  ffmpeg -v error -i "$file" -frames:v 1 -f rawvideo -pix_fmt gray - | md5sum | cut -d' ' -f1
done | sort -u | wc -l)
check "four different tiles" 4 "$sums"

# Tiles cut side by side (as many at once as the machine allows) are the same bytes as tiles cut
# one after another: each run has the same command line. The source is a still picture: on a
# moving one, x264's frame threads let timing steer its rate control (the same command run twice
# at once can differ), which says nothing about the console.
mkdir "$work/one by one" "$work/side by side"
ffmpeg -hide_banner -loglevel error -f lavfi -i smptebars=duration=1:size=640x360:rate=25 \
  -pix_fmt yuv420p "$work/one by one/bars.mp4" || { echo "FAIL could not generate the bars"; exit 1; }
cp "$work/one by one/bars.mp4" "$work/side by side/bars.mp4"
for way in "one by one:1" "side by side:auto"; do
  out=$("$ctl" slice "$work/${way%%:*}/bars.mp4" --rows 2 --cols 2 --size 320x180 --blend 20 \
    --jobs "${way#*:}" 2>"$work/jobs.log")
  status=$?
  check "--jobs ${way#*:}: exit status" 0 "$status"
  [ "$status" -eq 0 ] || cat "$work/jobs.log"
  check "--jobs ${way#*:}: files listed in tile order" \
    "$(printf "$work/${way%%:*}/bars_%s.mp4\n" "(1,1)_组1_01" "(1,2)_组1_02" "(2,1)_组1_03" "(2,2)_组1_04")" \
    "$(grep -v '^\[' <<<"$out")"
done
for file in "$work/one by one/"bars_*.mp4; do
  check "--jobs auto: $(basename "$file") identical" same \
    "$(cmp -s "$file" "$work/side by side/$(basename "$file")" && echo same || echo different)"
done

# The 25 fps source keeps its rate with --frame-rate source; a fixed rate is that rate.
for rate in source:25/1 50:50/1 30:30/1; do
  "$ctl" slice "$clip" --rows 1 --cols 1 --size 160x90 --prefix "rate-${rate%%:*}" \
    --frame-rate "${rate%%:*}" >/dev/null 2>"$work/rate.log" || cat "$work/rate.log"
  check "--frame-rate ${rate%%:*}" "r_frame_rate=${rate#*:}" "$(ffprobe -v error -select_streams v:0 \
    -show_entries stream=r_frame_rate -of default=noprint_wrappers=1 \
    "$work/source clips/rate-${rate%%:*}_(1,1)_组1_01.mp4" 2>&1)"
done
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of default=noprint_wrappers=1:nokey=1 "$work/source clips/rate-source_(1,1)_组1_01.mp4")
check "--frame-rate source: no frame added" 25 "$frames"

# A source that does not exist: `slice` refuses it as a usage error before FFmpeg starts; the
# table's command itself announces the first tile, FFmpeg fails, the call fails.
out=$("$ctl" slice "$work/missing.mp4" --rows 1 --cols 2 2>"$work/err.log"); status=$?
check "missing source: exit status" 2 "$status"
check "missing source: message" "velmoractl slice: INPUT: $work/missing.mp4: No such file or directory (os error 2). See 'velmoractl slice --help'." "$(cat "$work/err.log")"
check "missing source: nothing on standard output" "" "$out"
out=$("$ctl" invoke slice_video '{"inputPath":"'"$work"'/missing.mp4","prefix":"","group":1,"rows":1,"cols":2,"blendPct":20,"outWidth":320,"outHeight":180}' 2>"$work/err.log"); status=$?
check "missing source, invoke: exit status" 1 "$status"
check "missing source, invoke: only the first tile announced, then the error" '{"event":"slice-progress","payload":{"current":0,"message":"正在切割：missing_(1,1)_组1_01.mp4 (1/2)","total":2}}
{"error":"切割 missing_(1,1)_组1_01.mp4 时发生错误。"}' "$out"

# A relative name with a colon is a file, not a protocol FFmpeg would look for ("take").
cp "$clip" "$work/take:1.mp4"
out=$(cd "$work" && "$ctl" slice "take:1.mp4" --rows 1 --cols 1 --size 160x90 2>"$work/take.log"); status=$?
check "take:1.mp4: exit status" 0 "$status"
[ "$status" -eq 0 ] || cat "$work/take.log"
check "take:1.mp4: tile written beside it" "width=160" \
  "$(ffprobe -v error -select_streams v:0 -show_entries stream=width -of default=noprint_wrappers=1 "$work/take:1_(1,1)_组1_01.mp4" 2>&1)"

# A FIFO as the source is refused before FFmpeg starts, so nothing waits on it.
mkfifo "$work/live.mp4"
out=$(timeout 20 "$ctl" slice "$work/live.mp4" --rows 1 --cols 1 2>"$work/fifo.log"); status=$?
check "FIFO source: fails" true "$([ "$status" -ne 0 ] && [ "$status" -ne 124 ] && echo true)"
check "FIFO source: message" "velmoractl slice: INPUT: $work/live.mp4: not a regular file. See 'velmoractl slice --help'." "$(tail -n 1 "$work/fifo.log")"
out=$(timeout 20 "$ctl" invoke slice_video '{"inputPath":"'"$work"'/live.mp4","prefix":"","group":1,"rows":1,"cols":1,"blendPct":20,"outWidth":320,"outHeight":180}' 2>&1); status=$?
check "FIFO source, invoke: the table's refusal" '{"error":"无法读取视频：not a regular file"}' "$(tail -n 1 <<<"$out")"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
