#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""video_preview and tile_plan through `velmoractl invoke`, with Debian's FFmpeg on a generated clip.

- video_preview reports the clip's size and duration and a JPEG data URL of the asked width, whose
  picture is the clip's frame a tenth of the way in (closer to it than to a later frame);
- tile_plan's crop rectangles are the tiles slice_video cuts: each tile's first frame equals the
  source's first frame cut at its rectangle and stretched to the tile size, and differs from the
  cut at any other tile's rectangle.
Skips (77) without ffmpeg/ffprobe.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

CTL = os.path.join(os.environ["VELMORA_BUILD_DIR"], "bin", "velmoractl")
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else ": " + str(detail)))
    if not condition:
        failures.append(name)


def invoke(command, args):
    result = subprocess.run([CTL, "invoke", command, json.dumps(args)], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=300)
    return json.loads(result.stdout.strip().splitlines()[-1])


def gray_frame(path, width, height, vf="", at=None):
    """The first frame of `path` (or the one at `at` seconds) as width x height gray bytes."""
    chain = (vf + "," if vf else "") + f"scale={width}:{height}:flags=bicubic,format=gray"
    cmd = ["ffmpeg", "-nostdin", "-v", "error"]
    if at is not None:
        cmd += ["-ss", str(at)]
    cmd += ["-i", path, "-frames:v", "1", "-vf", chain, "-f", "rawvideo", "-"]
    data = subprocess.run(cmd, capture_output=True, check=True).stdout
    assert len(data) == width * height, (path, len(data))
    return data


def mean_difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def preview(work, clip):
    answer = invoke("video_preview", {"path": clip, "width": 160})
    ok = answer.get("ok", {})
    check("preview: size and duration",
          (ok.get("width"), ok.get("height"), ok.get("durationMs")) == (320, 180, 4000), answer)
    image = ok.get("image", "")
    prefix = "data:image/jpeg;base64,"
    check("preview: a JPEG data URL", image.startswith(prefix), image[:40])
    jpeg = os.path.join(work, "preview.jpg")
    with open(jpeg, "wb") as f:
        f.write(base64.b64decode(image[len(prefix):]))
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                            "-of", "json", jpeg], capture_output=True, text=True)
    stream = json.loads(probe.stdout)["streams"][0] if probe.returncode == 0 else {}
    check("preview: 160 x 90 MJPEG", (stream.get("codec_name"), stream.get("width"),
                                      stream.get("height")) == ("mjpeg", 160, 90), stream)
    shown = gray_frame(jpeg, 160, 90)
    at_tenth = mean_difference(shown, gray_frame(clip, 160, 90, at=0.4))
    later = mean_difference(shown, gray_frame(clip, 160, 90, at=3.0))
    check("preview: the frame a tenth of the way in", at_tenth < later / 2, (at_tenth, later))

    for args, text in (({"path": clip, "width": 0}, "预览宽度无效：0"),
                       ({"path": os.path.join(work, "missing.mp4"), "width": 160}, "无法读取视频：")):
        answer = invoke("video_preview", args)
        check(f"preview refused: {text}", answer.get("error", "").startswith(text), answer)


def plan(work, clip):
    tiles = dict(rows=2, cols=2, blendPct=50, outWidth=240, outHeight=160)
    answer = invoke("tile_plan", dict(width=320, height=180, **tiles))
    rects = answer.get("ok", [])
    check("tile_plan: four tiles, row by row",
          [(t["row"], t["col"]) for t in rects] == [(1, 1), (1, 2), (2, 1), (2, 2)], answer)
    # 240 x 160 tiles overlapping by one 80-pixel cell stretch the picture to 400 x 240.
    check("tile_plan: the slicer's geometry in source pixels",
          [(t["x"], t["y"], t["w"], t["h"]) for t in rects] ==
          [(0, 0, 192, 120), (128, 0, 192, 120), (0, 60, 192, 120), (128, 60, 192, 120)], rects)

    sliced = invoke("slice_video", dict(inputPath=clip, prefix="p", group=1, **tiles))
    paths = sliced.get("ok", [])
    check("slice_video wrote four tiles", len(paths) == 4, sliced)
    for path, rect in zip(paths, rects):
        tile = gray_frame(path, 240, 160)
        cuts = {(o["row"], o["col"]): gray_frame(
            clip, 240, 160, vf="crop={w}:{h}:{x}:{y}".format(**{k: round(o[k]) for k in "xywh"}))
            for o in rects}
        own = mean_difference(tile, cuts[(rect["row"], rect["col"])])
        other = min(mean_difference(tile, cut) for key, cut in cuts.items()
                    if key != (rect["row"], rect["col"]))
        check(f"tile ({rect['row']},{rect['col']}) is its crop", own < 8 and own < other / 3,
              (own, other))

    for args, text in ((dict(width=320, height=180, rows=0, cols=2, blendPct=20, outWidth=240,
                             outHeight=160), "无法计算分块：行列数无效"),
                       (dict(width=320, height=180, rows=2, cols=2, blendPct=100, outWidth=1920,
                             outHeight=1080), "无法计算分块：融合带宽 100% 使分块重叠过大")):
        answer = invoke("tile_plan", args)
        check(f"tile_plan refused: {text}", answer.get("error") == text, answer)


def main():
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("SKIP: ffmpeg/ffprobe not installed")
        return 77
    work = tempfile.mkdtemp(prefix="velmora-preview-")
    try:
        clip = os.path.join(work, "clip.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=320x180:rate=25:duration=4", "-pix_fmt", "yuv420p", clip],
                       check=True)
        preview(work, clip)
        plan(work, clip)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
