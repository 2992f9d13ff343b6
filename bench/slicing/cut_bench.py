#!/usr/bin/env python3
"""Cutting a wall's tiles: `velmoractl slice --jobs 1` (one FFmpeg run after another),
`--jobs auto` (runs side by side within the cores and the memory budget) and one FFmpeg pass that
decodes once and splits the stretched picture into every tile with the same encoder settings.

  bench/slicing/cut_bench.py [VELMORACTL] [SECONDS] [SIZES]

VELMORACTL defaults to build/bench/bin/velmoractl; SECONDS is the length of the generated
1920x1080 30 fps clip (default 20); SIZES the walls, default "2x2,3x3,4x4" (1920x1080 tiles,
blend 20 %). Each way runs once per wall. Printed per run: wall time, CPU time (user + system of
every process below this script), the peak of the summed resident memory of those processes
(sampled every 50 ms) and the most FFmpeg processes seen at once. The one pass is skipped when
the memory available is less than 1.2 times what it needs (about 0.8 GB a tile).
"""

import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ENCODER = ["-c:v", "libx264", "-r", "30", "-g", "30", "-b:v", "5M", "-maxrate", "6M",
           "-bufsize", "10M", "-pix_fmt", "yuv420p", "-preset", "fast"]


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def descendants(root):
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(pid))
        except OSError:
            continue
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def rss_and_name(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
    except OSError:
        return 0, ""
    name = status.split("\n", 1)[0].split(":", 1)[1].strip()
    for line in status.splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024, name
    return 0, name


def measure(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = {"bytes": 0, "ffmpeg": 0}

    def sample():
        while proc.poll() is None:
            total, ffmpegs = 0, 0
            for pid in descendants(proc.pid):
                rss, name = rss_and_name(pid)
                total += rss
                ffmpegs += name == "ffmpeg"
            peak["bytes"] = max(peak["bytes"], total)
            peak["ffmpeg"] = max(peak["ffmpeg"], ffmpegs)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    code = proc.wait()
    wall = time.monotonic() - started
    sampler.join()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return code, wall, cpu, peak["bytes"], peak["ffmpeg"]


def one_pass(clip, rows, cols, out_dir):
    # The slicer's geometry for 1920x1080 tiles at blend 20: overlaps 320 and 160 pixels.
    stride_x, stride_y, overlap_x, overlap_y = 1600, 920, 320, 160
    width, height = stride_x * cols + overlap_x, stride_y * rows + overlap_y
    n = rows * cols
    graph = "[0:v]scale=%d:%d,setsar=1,split=%d%s" % (
        width, height, n, "".join("[s%d]" % i for i in range(n)))
    outputs = []
    for r in range(rows):
        for c in range(cols):
            i = r * cols + c
            graph += ";[s%d]crop=1920:1080:%d:%d[o%d]" % (i, c * stride_x, r * stride_y, i)
            outputs += ["-map", "[o%d]" % i] + ENCODER + ["-y", os.path.join(out_dir, "pass_%02d.mp4" % (i + 1))]
    return ["ffmpeg", "-nostdin", "-i", clip, "-filter_complex", graph] + outputs


def main():
    ctl = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(HERE, "..", "..", "build", "bench", "bin", "velmoractl"))
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    sizes = [tuple(int(v) for v in s.split("x")) for s in
             (sys.argv[3] if len(sys.argv) > 3 else "2x2,3x3,4x4").split(",")]
    work = tempfile.mkdtemp(prefix="velmora-cut-bench-")
    clip = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=30", "-t", str(seconds), "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip], check=True)
    print("cores %d, memory available %.1f GB, load %s, clip %d s 1920x1080 30 fps"
          % (os.cpu_count(), mem_available() / 2**30,
             " ".join(open("/proc/loadavg").read().split()[:3]), seconds))
    print("%-5s %-9s %8s %8s %8s %10s %7s" % ("wall", "way", "wall s", "CPU s", "CPU/wall",
                                             "peak GB", "ffmpegs"))
    for rows, cols in sizes:
        ways = [("jobs 1", [ctl, "slice", clip, "--rows", str(rows), "--cols", str(cols),
                            "--blend", "20", "--size", "1920x1080", "--jobs", "1"]),
                ("auto", [ctl, "slice", clip, "--rows", str(rows), "--cols", str(cols),
                          "--blend", "20", "--size", "1920x1080", "--jobs", "auto"]),
                ("one pass", one_pass(clip, rows, cols, work))]
        for name, argv in ways:
            if name == "one pass" and mem_available() < 1.2 * 0.8 * 2**30 * rows * cols:
                print("%-5s %-9s skipped: %.1f GB available" % ("%dx%d" % (rows, cols), name,
                                                                mem_available() / 2**30))
                continue
            code, wall, cpu, peak, ffmpegs = measure(argv)
            print("%-5s %-9s %8.1f %8.1f %8.1f %10.2f %7d%s" % (
                "%dx%d" % (rows, cols), name, wall, cpu, cpu / wall, peak / 2**30, ffmpegs,
                "" if code == 0 else "  (exit %d)" % code))
            sys.stdout.flush()
        for f in os.listdir(work):
            if f != "clip.mp4":
                os.remove(os.path.join(work, f))
    print("load at the end %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    os.rmdir(work)


if __name__ == "__main__":
    main()
