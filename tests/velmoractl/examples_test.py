#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every example command line that the documentation shows - the README's velmoractl
blocks and every "Example:" line of every `velmoractl ... --help` - against simulated devices.

An example passes when it exits 0 and every simulated device accepted what it received (a
command the device does not understand, such as SET_GAMMA without "gamma", counts as a failure).
Documented addresses stand for device 1, documented file names for small files the test makes.

With root, the examples run inside a namespace lab of two devices (group 1, one row of two),
so scans and broadcasts stay inside it. Without root they run against one simulator on a
loopback address and the examples that broadcast are skipped, each with its reason
(`examples_test.py --loopback` does the same with root).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.environ["VELMORA_BUILD_DIR"]
SOURCE = os.environ["VELMORA_SOURCE_DIR"]
CTL = os.path.join(BUILD, "bin", "velmoractl")
DEVSIM = os.path.join(BUILD, "bin", "velmora-devsim")
LAB = os.path.join(SOURCE, "tests", "support", "netns_lab.sh")

# Subcommands (and invoke commands) that broadcast: only inside a lab.
BROADCASTING = {"scan", "play", "pause", "stop", "blackout", "distribute", "watch",
                "snapshot save", "invoke scan_devices", "invoke broadcast_global_command",
                "wall status", "wall restore"}
# What a simulated device logs for something it accepted.
ACCEPTED = {"applied", "query", "probe", "global", "stored"}
# Documented as running until interrupted: ended with SIGINT, which is then its expected end.
LIVE = {"watch", "serve"}
SNAPSHOT_NAME = "snapshot_20240501_083015.json"


def readme_examples():
    examples = []
    in_block = False
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        for line in readme:
            line = line.rstrip("\n")
            if line.startswith("```"):
                in_block = line.strip() == "```sh"
                continue
            if not in_block or line.lstrip().startswith("#") or "velmoractl " not in line:
                continue
            examples.append(("README.md", re.sub(r"\s+#\s.*$", "", line).strip()))
    return examples


def help_text(path):
    result = subprocess.run([CTL, *path, "--help"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise SystemExit(f"FAIL: velmoractl {' '.join(path)} --help exited {result.returncode}")
    return result.stdout


def subcommands(text):
    names = []
    listing = False
    for line in text.splitlines():
        if re.match(r"^(SUBCOMMANDS|Subcommands):", line):
            listing = True
            continue
        if listing:
            match = re.match(r"^  (\S+)", line)
            if not match:
                listing = False
                continue
            names.append(match.group(1))
    return names


def help_examples(path=()):
    text = help_text(list(path))
    where = "velmoractl " + " ".join([*path, "--help"])
    examples = [(where, line.split("Example:", 1)[1].strip())
                for line in text.splitlines() if line.strip().startswith("Example:")]
    for name in subcommands(text):
        examples += help_examples((*path, name))
    return examples


def subcommand_of(line):
    words = line.split("velmoractl", 1)[1].split()
    if words and words[0] in ("invoke", "snapshot", "wall") and len(words) > 1:
        return words[0] + " " + words[1]
    return words[0] if words else ""


def concrete(line, device):
    """The example as run: documented addresses become device 1, documented files ours."""
    line = re.sub(r"\b(?!127\.|0\.0\.0\.0\b)\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b", device, line)
    line = re.sub(r"(?<![\w.])/(?:[\w.-]+/)+(?=[\w.-]+\.(?:mp4|json)\b)", "", line)
    return line


def make_files(work, data_home):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=320x180:rate=30", "-t", "0.5", "-pix_fmt", "yuv420p",
                    os.path.join(work, "show.mp4")], check=True, timeout=120)
    config = {"matrix_rows": 1, "matrix_cols": 2, "self_row": 1, "self_col": 1,
              "blend_percentage": 20, "enable_feather": True, "show_red_zone": False,
              "color_r": 1.0, "color_g": 1.0, "color_b": 1.0, "brightness": 1.0, "gamma": 2.2,
              "group_id": 1, "play_mode": 0, "startup_mode": 0, "auto_start": False}
    with open(os.path.join(work, "wall.json"), "w", encoding="utf-8") as out:
        json.dump(config, out)
    snapshots = os.path.join(data_home, "com.velmora.console", "snapshots")
    os.makedirs(snapshots)
    snapshot = {"version": "1.0", "timestamp": "2024-05-01T08:30:15Z", "group_id": 1,
                "matrix_rows": 1, "matrix_cols": 2, "devices": []}
    with open(os.path.join(snapshots, SNAPSHOT_NAME), "w", encoding="utf-8") as out:
        json.dump(snapshot, out)


def log_events(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def new_events(logs, seen):
    """The events logged since `seen` (a count per log) and the new counts."""
    events, counts = [], []
    for log, before in zip(logs, seen):
        logged = log_events(log)
        events += logged[before:]
        counts.append(len(logged))
    return events, counts


def run_example(line, work, env):
    live = subcommand_of(line) in LIVE
    process = subprocess.Popen(["bash", "-c", line], cwd=work, env=env, text=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        if live:
            time.sleep(5)
            os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        return 124, out, err + "\n(no end within 300 s)"
    if live and process.returncode == -signal.SIGINT:
        return 0, out, err
    return process.returncode, out, err


def run_all(devices, logs, lab):
    examples = readme_examples() + help_examples()
    if len(examples) < 10:
        return fail_with(f"only {len(examples)} examples found; the extraction is broken")
    work = tempfile.mkdtemp(prefix="velmora-examples-")
    failures = 0
    try:
        data_home = os.path.join(work, "data")
        make_files(work, data_home)
        env = dict(os.environ, XDG_DATA_HOME=data_home,
                   PATH=os.path.join(BUILD, "bin") + os.pathsep + os.environ.get("PATH", ""))
        for where, documented in examples:
            if not lab and subcommand_of(documented) in BROADCASTING:
                print(f"skip {documented}  ({where}): it broadcasts; it runs only inside a "
                      "namespace lab, which needs root")
                continue
            line = concrete(documented, devices[0])
            _, seen = new_events(logs, [0] * len(logs))
            code, out, err = run_example(line, work, env)
            time.sleep(0.3)  # what the devices log after the connection closed
            events, _ = new_events(logs, seen)
            refused = [e for e in events if e.get("result") not in ACCEPTED]
            if code != 0 or refused:
                failures += 1
                print(f"FAIL {documented}  ({where})\n  ran: {line}\n  exit {code}\n"
                      f"  stdout: {out.strip()[-2000:]}\n  stderr: {err.strip()[-2000:]}\n"
                      f"  not accepted by the device: {json.dumps(refused, ensure_ascii=False)}")
            else:
                print(f"ok   {documented}  ({where})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(examples)} documented examples, {failures} failed")
    return 1 if failures else 0


def fail_with(message):
    print("FAIL: " + message)
    return 1


def run_in_lab():
    lab_dir = os.environ["VELMORA_LAB_DIR"]
    devices = os.environ["VELMORA_LAB_DEVICES"].split()
    logs = [os.path.join(lab_dir, f"dev{k}", "events.jsonl") for k in range(1, len(devices) + 1)]
    return run_all(devices, logs, lab=True)


def run_on_loopback():
    work = tempfile.mkdtemp(prefix="velmora-examples-device-")
    log = os.path.join(work, "events.jsonl")
    for attempt in range(20):
        address = f"127.{100 + attempt}.{os.getpid() % 250 + 1}.{(os.getpid() >> 8) % 250 + 1}"
        device = subprocess.Popen([DEVSIM, "--address", address, "--log", log,
                                   "--storage", os.path.join(work, "storage")],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = device.stdout.readline()
        if ready.startswith("ready"):
            break
        device.wait()
    else:
        return fail_with("no loopback address free for the simulator")
    try:
        return run_all([address], [log], lab=False)
    finally:
        device.terminate()
        device.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if shutil.which("ffmpeg") is None:
        print("SKIP: ffmpeg is not installed (the slice and distribute examples need it)")
        return 77
    if "VELMORA_LAB_DIR" in os.environ:
        return run_in_lab()
    if sys.argv[1:] == ["--loopback"]:
        return run_on_loopback()
    # A lab when root can build one; netns_lab.sh says 77 when it cannot.
    status = subprocess.run([LAB, "run", "--devices", "2", "--cols", "2", "--all-args",
                             "--group 1", "--", sys.executable, os.path.abspath(__file__)]
                            ).returncode
    if status != 77:
        return status
    print("no namespace lab here (needs root): running on loopback")
    return run_on_loopback()


if __name__ == "__main__":
    sys.exit(main())
