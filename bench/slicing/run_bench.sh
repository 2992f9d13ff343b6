#!/bin/bash
# SPDX-License-Identifier: MIT
# Wall time of `velmoractl slice` cutting a clip into 1 x 2 tiles (rows 1, cols 2, blend 20,
# 1920x1080), against a shell script running the same two 22-argument FFmpeg commands,
# interleaved in one run.
#   bench/slicing/run_bench.sh [VELMORACTL] [ROUNDS] [CLIP]
# VELMORACTL: defaults to build/bench/bin/velmoractl.
# ROUNDS: measured pairs (default 3); the order alternates between rounds.
# CLIP: "1080p" (default): a 10-second 1920x1080 30 fps test clip cut into 1920x1080 tiles.
#   "small": a 1-second 320x180 clip cut into 320x180 tiles, where encoding is cheap.
#   "noop": an "ffmpeg" placed first on PATH that exits at once, so only the console's own cost
#   (start-up, lookup, two child processes) is measured against the shell's.
# Prints per-round wall and CPU (user+sys, children included) times and the medians' ratios.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
ctl=${1:-$here/../../build/bench/bin/velmoractl}
rounds=${2:-3}
kind=${3:-1080p}
[ -x "$ctl" ] || { echo "velmoractl not found at $ctl (build the bench preset first)"; exit 1; }
# The geometry of rows 1, cols 2, blend 20 at each tile size (see TileGeometry).
case "$kind" in
  1080p | noop) source_spec="testsrc2=duration=10:size=1920x1080:rate=30"; size=1920x1080
    scale=3520:1080; crop1=1920:1080:0:0; crop2=1920:1080:1600:0 ;;
  small) source_spec="testsrc2=duration=1:size=320x180:rate=30"; size=320x180
    scale=640:180; crop1=320:180:0:0; crop2=320:180:320:0 ;;
  *) echo "CLIP must be 1080p, small or noop"; exit 1 ;;
esac

work=$(mktemp -d /tmp/velmora-slice-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
clip="$work/clip.mp4"
if [ "$kind" = noop ]; then
  : > "$clip"
  mkdir "$work/bin"
  printf '#!/bin/sh\nexit 0\n' > "$work/bin/ffmpeg"
  chmod 755 "$work/bin/ffmpeg"
  export PATH="$work/bin:$PATH"
else
  ffmpeg -hide_banner -loglevel error -f lavfi -i "$source_spec" -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p "$clip"
fi

# The console's two command lines for this job, written out by hand.
cat > "$work/direct.sh" <<SH
#!/bin/sh
set -e
ffmpeg -i "$clip" -vf "scale=$scale,setsar=1,crop=$crop1" -c:v libx264 -r 30 -g 30 \
  -b:v 5M -maxrate 6M -bufsize 10M -pix_fmt yuv420p -preset fast -y "$work/clip_(1,1)_组1_01.mp4"
ffmpeg -i "$clip" -vf "scale=$scale,setsar=1,crop=$crop2" -c:v libx264 -r 30 -g 30 \
  -b:v 5M -maxrate 6M -bufsize 10M -pix_fmt yuv420p -preset fast -y "$work/clip_(1,2)_组1_02.mp4"
SH
chmod +x "$work/direct.sh"

TIMEFORMAT='%R %U %S'
# Prints "wall cpu" for one run of the command.
measure() {
  local t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$t"
}
console() { "$ctl" slice "$clip" --rows 1 --cols 2 --blend 20 --size "$size"; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "clip: $kind ($source_spec), rounds: $rounds, load: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/console.txt"
: > "$work/direct.txt"
for i in $(seq "$rounds"); do
  if [ $((i % 2)) -eq 1 ]; then
    c=$(measure console); d=$(measure "$work/direct.sh")
  else
    d=$(measure "$work/direct.sh"); c=$(measure console)
  fi
  echo "$c" >> "$work/console.txt"
  echo "$d" >> "$work/direct.txt"
  echo "round $i: velmoractl wall/cpu $c s, shell wall/cpu $d s"
done
mcw=$(cut -d' ' -f1 "$work/console.txt" | median); mdw=$(cut -d' ' -f1 "$work/direct.txt" | median)
mcc=$(cut -d' ' -f2 "$work/console.txt" | median); mdc=$(cut -d' ' -f2 "$work/direct.txt" | median)
awk -v a="$mcw" -v b="$mdw" 'BEGIN {printf "median wall: velmoractl %.3f s, shell %.3f s, ratio %.4f (goal <= 1.02)\n", a, b, a / b}'
awk -v a="$mcc" -v b="$mdc" 'BEGIN {printf "median cpu:  velmoractl %.3f s, shell %.3f s, ratio %.4f\n", a, b, a / b}'
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
