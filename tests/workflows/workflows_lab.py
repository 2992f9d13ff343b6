#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks velmoractl's wall workflows inside a lab console namespace (see workflows_lab_test.sh).

Usage: workflows_lab.py wall|kill SOURCE_CLIP
Reads VELMORA_BUILD_DIR, VELMORA_LAB_DIR, VELMORA_LAB_DEVICES and VELMORA_LAB_BLACKHOLE.
Device K (1-based) of the lab sits at row (K-1)//2+1, column (K-1)%2+1.
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CTL = os.path.join(os.environ["VELMORA_BUILD_DIR"], "bin", "velmoractl")
LAB = os.environ["VELMORA_LAB_DIR"]
DEVICES = os.environ["VELMORA_LAB_DEVICES"].split()
BLACKHOLE = os.environ.get("VELMORA_LAB_BLACKHOLE", "")
SIZE = "160x96"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def ctl(*args, env=None):
    result = subprocess.run([CTL, *args], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, env=env, timeout=300)
    return result.returncode, result.stdout, result.stderr


def invoke(command, args):
    code, out, err = ctl("invoke", command, json.dumps(args))
    answer = json.loads(out.strip().splitlines()[-1])
    expect(code == 0 and "ok" in answer, f"{command} {args}: {out} {err}")
    return answer["ok"]


def send(ip, message):
    invoke("send_tcp_command", {"ip": ip, "cmdJson": json.dumps(message, separators=(",", ":"))})


def device_state(ip):
    return json.loads(invoke("send_tcp_query", {"ip": ip, "cmdJson": '{"cmd":"DEVSIM_STATE"}'}))


def scan():
    return {d["ip"]: d for d in invoke("scan_devices", {})}


def device_namespace(k):
    return os.environ["VELMORA_LAB_CONSOLE_NS"][:-len("-c")] + f"-d{k}"


def position(k):
    """Row and column of lab device k (1-based)."""
    return (k - 1) // 2 + 1, (k - 1) % 2 + 1


def tile_name(prefix, k, group=1):
    row, col = position(k)
    return f"{prefix}_({row},{col})_组{group}_{k:02}.mp4"


def stored(k):
    folder = os.path.join(LAB, f"dev{k}", "storage")
    return sorted(name for name in os.listdir(folder) if not name.startswith("."))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check_tile_stored(work, prefix, k):
    name = tile_name(prefix, k)
    expect(name in stored(k), f"device {k} lacks {name}: {stored(k)}")
    expect(digest(os.path.join(LAB, f"dev{k}", "storage", name)) == digest(os.path.join(work, name)),
           f"device {k} stored {name} with other bytes than the sliced file")


def cut_tiles(work):
    return sorted(name for name in os.listdir(work) if "_组" in name)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def device_commands(k):
    with open(os.path.join(LAB, f"dev{k}", "events.jsonl"), encoding="utf-8") as f:
        return sum(1 for line in f if '"proto":"tcp"' in line and "SET_" in line)


def refusals(work, video):
    d = DEVICES
    # Device 4 claims (1,1) as well: refused before cutting, both devices named.
    send(d[3], {"cmd": "SET_SELF_ROW", "row": 1})
    send(d[3], {"cmd": "SET_SELF_COL", "col": 1})
    code, out, err = ctl("distribute", video, "--group", "1", "--size", SIZE)
    expect(code == 1, f"duplicate: exit {code}\n{out}\n{err}")
    claim = [line for line in err.splitlines() if "tile (1,1) is claimed by 2 devices" in line]
    expect(claim and d[0] in claim[0] and d[3] in claim[0], f"duplicate not named:\n{err}")
    expect("nothing was cut" in err, err)
    expect(cut_tiles(work) == [], f"tiles were cut: {cut_tiles(work)}")

    # Device 4 moves to group 3: group 1 has a hole at (2,2).
    send(d[3], {"cmd": "SET_SELF_ROW", "row": 2})
    send(d[3], {"cmd": "SET_SELF_COL", "col": 2})
    send(d[3], {"cmd": "SET_GROUP_ID", "groupId": 3})
    code, out, err = ctl("distribute", video, "--group", "1", "--size", SIZE, "--json")
    expect(code == 1, f"hole: exit {code}\n{out}\n{err}")
    last = json_lines(out)[-1]
    expect("the 2 x 2 wall of group 1 has no device at (2,2)" in last.get("error", ""), out)
    expect(cut_tiles(work) == [], f"tiles were cut: {cut_tiles(work)}")
    for k in range(1, 6):
        expect(stored(k) == [], f"device {k} received something: {stored(k)}")
    send(d[3], {"cmd": "SET_GROUP_ID", "groupId": 1})


def distributions(work, video):
    code, out, err = ctl("distribute", video, "--group", "1", "--size", SIZE, "--blend", "20")
    expect(code == 0, f"distribute: exit {code}\n{out}\n{err}")
    header = [line for line in out.splitlines() if line.startswith("DEVICE")]
    expect(header and all(w in header[0] for w in ("TILE", "BYTES", "TIME", "RESULT")), out)
    for k in range(1, 5):
        row = [line for line in out.splitlines() if line.startswith(DEVICES[k - 1] + " ")]
        expect(row and row[0].rstrip().endswith("ok") and tile_name("show", k) in row[0],
               f"summary row of device {k}:\n{out}")
        expect(stored(k) == [tile_name("show", k)], f"device {k} stores {stored(k)}")
        check_tile_stored(work, "show", k)
    expect(stored(5) == [], f"the group 2 device received {stored(5)}")

    code, out, err = ctl("distribute", video, "--group", "1", "--size", SIZE, "--prefix", "wall",
                         "--parallel", "2", "--json")
    expect(code == 0, f"distribute --json: exit {code}\n{out}\n{err}")
    lines = json_lines(out)
    # Every state the view reports is a stage the backend declares for the distribution's tiles.
    code, listed, err = ctl("events", "--json")
    declared = [e for e in json.loads(listed) if e["name"] == "distribute-progress"]
    expect(code == 0 and declared and "stages" in declared[0], f"events --json: {listed} {err}")
    seen = {line["state"] for line in lines if line.get("event") == "tile"}
    expect(seen and seen <= set(declared[0]["stages"]),
           f"states {sorted(seen)} beside the declared {declared[0]['stages']}")
    plan = [line for line in lines if line.get("event") == "plan"]
    expect(plan and plan[0]["rows"] == 2 and plan[0]["cols"] == 2 and plan[0]["blendPct"] == 20,
           f"plan: {plan}")
    # How it is cut: automatically (at least one at a time, the plan says why), at the source's
    # 30 fps, and the uploads as told.
    expect(1 <= plan[0]["cutJobs"] <= 4 and plan[0]["cutPlan"].startswith(
        "同时切割 %d 块：" % plan[0]["cutJobs"]) and plan[0]["frameRate"] == "30" and
        plan[0]["parallel"] == 2, f"plan: {plan}")
    expect(any(line.get("event") == "upload-progress" for line in lines), "no upload progress")
    summary = lines[-1]["ok"]
    expect(summary["rows"] == 2 and summary["cols"] == 2, str(summary))
    for k in range(1, 5):
        entry = [e for e in summary["devices"] if e["ip"] == DEVICES[k - 1]][0]
        expect(entry["result"] == "done" and entry["attempts"] == 1 and
               entry["tile"] == tile_name("wall", k), str(entry))
        expect(entry["bytes"] == os.path.getsize(os.path.join(work, entry["tile"])), str(entry))
        states = [line["state"] for line in lines
                  if line.get("event") == "tile" and line["ip"] == DEVICES[k - 1]]
        expect(states == ["cut", "uploading", "verifying", "done"], f"device {k}: {states}")
        expect(stored(k) == sorted([tile_name("show", k), tile_name("wall", k)]), str(stored(k)))
        check_tile_stored(work, "wall", k)
    expect(stored(5) == [], f"the group 2 device received {stored(5)}")


def snapshots(work, env):
    d = DEVICES
    send(d[0], {"cmd": "SET_GAMMA", "gamma": 1.8})
    code, out, err = ctl("snapshot", "save", "--group", "1", env=env)
    expect(code == 0, f"snapshot save: {out}\n{err}")
    name = re.search(r"快照已保存：(snapshot_\d{8}_\d{6}\.json)", out)
    expect(name is not None, out)
    name = name.group(1)
    path = os.path.join(env["XDG_DATA_HOME"], "com.velmora.console", "snapshots", name)
    with open(path, encoding="utf-8") as f:
        saved = json.load(f)
    expect((saved["group_id"], saved["matrix_rows"], saved["matrix_cols"]) == (1, 2, 2), str(saved))
    entries = {e["ip"]: e for e in saved["devices"]}
    expect(sorted(entries) == sorted(d[:4]), str(entries))
    for k in range(1, 5):
        e = entries[d[k - 1]]
        expect((e["row"], e["col"]) == position(k) and e["blend_pct"] == 20, str(e))
        expect(e["enable_feather"] is True and e["show_red_zone"] is False, str(e))
        expect([e["color_r"], e["color_g"], e["color_b"], e["brightness"]] == [1.0] * 4, str(e))
        expect(abs(e["gamma"] - (1.8 if k == 1 else 2.2)) < 1e-6, f"gamma from the scan: {e}")
    expect(saved.get("captured") == ["ip", "row", "col", "blend_pct", "gamma"],
           f"the members measured by the scan: {saved.get('captured')}")

    code, out, err = ctl("snapshot", "list", env=env)
    row = [line for line in out.splitlines() if line.startswith(name)]
    expect(code == 0 and row and "2 x 2" in row[0], f"list:\n{out}\n{err}")
    code, out, err = ctl("snapshot", "list", "--json", env=env)
    listed = json_lines(out)
    expect(code == 0 and listed[0]["name"] == name and listed[0]["devices"] == 4, out)
    code, out, err = ctl("snapshot", "show", name, "--json", env=env)
    expect(code == 0 and json.loads(out) == saved, f"show --json:\n{out}\n{err}")
    code, out, err = ctl("snapshot", "show", name, env=env)
    expect(code == 0 and all(ip in out for ip in d[:4]) and "2 x 2" in out, out)
    code, out, err = ctl("snapshot", "show", "snapshot_19700101_000000.json", env=env)
    expect(code == 1 and "快照文件不存在" in err, err)

    # A changed record: devices 1 and 2 swap places, device 1 gets every other field changed.
    # Written by hand, it says nothing of what was measured, so every member is applied.
    changed = json.loads(json.dumps(saved))
    del changed["captured"]
    for e in changed["devices"]:
        if e["ip"] == d[0]:
            e.update(row=1, col=2, blend_pct=35, enable_feather=False, show_red_zone=True,
                     color_r=0.5, color_g=0.25, color_b=1.5, brightness=0.75, gamma=2.4)
        if e["ip"] == d[1]:
            e.update(row=1, col=1)
    new_path = os.path.join(work, "changed.json")
    with open(new_path, "w", encoding="utf-8") as f:
        json.dump(changed, f, indent=2, ensure_ascii=False)

    before = [device_commands(k) for k in range(1, 5)]
    code, out, err = ctl("snapshot", "apply", new_path, "--dry-run", env=env)
    expect(code == 0 and len(out.splitlines()) == 4 * 13, f"dry run:\n{out}\n{err}")
    expect(f'{d[0]}  {{"cmd":"SET_BLEND_PCT","blendPct":35}}' in out.splitlines(), out)
    expect(f'{d[0]}  {{"cmd":"SET_COLOR_R","colorR":0.5}}' in out.splitlines(), out)
    time.sleep(0.3)
    expect([device_commands(k) for k in range(1, 5)] == before, "the dry run sent commands")

    code, out, err = ctl("snapshot", "apply", new_path, env=env)
    expect(code == 0 and out.count("13 settings sent") == 4, f"apply:\n{out}\n{err}")
    found = scan()
    expect((found[d[0]]["row"], found[d[0]]["col"], found[d[0]]["blendPct"]) == (1, 2, 35),
           str(found[d[0]]))
    expect(abs(found[d[0]]["gamma"] - 2.4) < 1e-6, str(found[d[0]]))
    expect((found[d[1]]["row"], found[d[1]]["col"]) == (1, 1), str(found[d[1]]))
    state = device_state(d[0])
    expect(state["enable_feather"] is False and state["show_red_zone"] is True, str(state))
    expect([state["color_r"], state["color_g"], state["color_b"], state["brightness"]] ==
           [0.5, 0.25, 1.5, 0.75], str(state))
    expect((state["group_id"], state["matrix_rows"], state["matrix_cols"]) == (1, 2, 2), str(state))

    # The stored snapshot, applied by name, puts back what the scan measured (places, blend,
    # gamma) and leaves feathering, red zone, gains and brightness as the devices have them.
    code, out, err = ctl("snapshot", "apply", name, "--dry-run", env=env)
    expect(code == 0 and len(out.splitlines()) == 4 * 7, f"dry run by name:\n{out}\n{err}")
    expect(not any("SET_COLOR" in line or "SET_BRIGHTNESS" in line for line in out.splitlines()),
           out)
    code, out, err = ctl("snapshot", "apply", name, env=env)
    expect(code == 0 and out.count("7 settings sent") == 4, f"apply by name:\n{out}\n{err}")
    found = scan()
    for k in range(1, 5):
        dev = found[d[k - 1]]
        expect((dev["row"], dev["col"], dev["blendPct"]) == (*position(k), 20), str(dev))
    expect(abs(found[d[0]]["gamma"] - 1.8) < 1e-6, f"gamma not restored: {found[d[0]]}")
    state = device_state(d[0])
    expect(state["enable_feather"] is False and state["show_red_zone"] is True,
           f"feathering or red zone changed: {state}")
    expect([state["color_r"], state["color_g"], state["color_b"], state["brightness"]] ==
           [0.5, 0.25, 1.5, 0.75], f"colour calibration changed: {state}")

    # A device that never answers is reported; the others still take their settings.
    if BLACKHOLE:
        broken = json.loads(json.dumps(saved))
        broken["devices"].append(dict(saved["devices"][0], ip=BLACKHOLE))
        broken_path = os.path.join(work, "unreachable.json")
        with open(broken_path, "w", encoding="utf-8") as f:
            json.dump(broken, f)
        code, out, err = ctl("snapshot", "apply", broken_path, "--json", env=env)
        results = {line["ip"]: line for line in json_lines(out)}
        expect(code == 1, f"apply with an unreachable device: exit {code}\n{out}\n{err}")
        expect(results[BLACKHOLE]["result"] == "failed" and
               "连接超时" in results[BLACKHOLE]["error"], str(results[BLACKHOLE]))
        expect(all(results[ip]["result"] == "ok" and results[ip]["sent"] == 7 for ip in d[:4]),
               str(results))


def invoke_lines(command, args, env):
    """velmoractl invoke: the events and the final answer, as parsed JSON lines."""
    code, out, err = ctl("invoke", command, json.dumps(args, ensure_ascii=False), env=env)
    lines = json_lines(out)
    expect(lines, f"{command}: no answer\n{err}")
    return code, lines[:-1], lines[-1]


def snapshot_commands(work, env):
    """list_snapshots, import_snapshot and apply_snapshot through velmoractl invoke."""
    d = DEVICES
    code, _, answer = invoke_lines("list_snapshots", {}, env)
    expect(code == 0 and answer["ok"] and answer["ok"][0]["devices"] == 4 and
           answer["ok"][0]["groupId"] == 1, f"list_snapshots: {answer}")
    code, _, answer = invoke_lines("import_snapshot",
                                   {"path": os.path.join(work, "changed.json")}, env)
    expect(code == 0, f"import_snapshot: {answer}")
    changed = answer["ok"]
    first = [e for e in changed["devices"] if e["ip"] == d[0]]
    expect(first and first[0]["blend_pct"] == 35 and abs(first[0]["gamma"] - 2.4) < 1e-6,
           f"import_snapshot read other values: {changed}")

    before = [device_commands(k) for k in range(1, 5)]
    code, events, answer = invoke_lines("apply_snapshot", {"snapshot": changed, "dryRun": True}, env)
    expect(code == 0 and len(answer["ok"]) == 4 and
           all(len(r["commands"]) == 13 and r["result"] == "ok" for r in answer["ok"]),
           f"dry run: {answer}")
    expect(len(events) == 4, f"dry run events: {events}")
    time.sleep(0.3)
    expect([device_commands(k) for k in range(1, 5)] == before, "the dry run sent commands")

    # Every device back to the recorded state, and one more that never answers.
    code, _, answer = invoke_lines("list_snapshots", {}, env)
    stored = answer["ok"][0]["filename"]
    code, _, answer = invoke_lines("load_snapshot", {"filename": stored}, env)
    record = answer["ok"]
    if BLACKHOLE:
        record["devices"].append(dict(record["devices"][0], ip=BLACKHOLE))
    send(d[0], {"cmd": "SET_BLEND_PCT", "blendPct": 5})
    code, events, answer = invoke_lines("apply_snapshot", {"snapshot": record, "dryRun": False},
                                        env)
    progress = [e["payload"] for e in events if e["event"] == "apply-progress"]
    expect([p["current"] for p in progress] == list(range(1, len(record["devices"]) + 1)),
           str(progress))
    for ip in d[:4]:
        expect(any(p["message"] == f"快照应用：{ip} 成功" for p in progress), str(progress))
    if BLACKHOLE:
        # One device out of reach fails the apply, by name; the others were applied.
        expect(code != 0 and answer.get("error", "").startswith(
            f"快照应用失败：1/5 台设备失败（{BLACKHOLE}：连接超时：") and
            answer["error"].endswith("），4 台已应用"), f"apply_snapshot: {code} {answer}")
        expect(any(p["message"].startswith(f"快照应用失败：{BLACKHOLE}：") for p in progress),
               str(progress))
    else:
        expect(code == 0, f"apply_snapshot: {answer}")
        expect(all(r["result"] == "ok" for r in answer["ok"]), str(answer))
    found = scan()
    expect(found[d[0]]["blendPct"] == 20, f"blend not restored: {found[d[0]]}")


def watch():
    """Changes pass by pass; a device that leaves goes offline on its second missed scan."""
    d = DEVICES
    process = subprocess.Popen([CTL, "watch", "--count", "3", "--interval", "6"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL)
    first = [json.loads(process.stdout.readline()) for _ in range(5)]
    expect(sorted(c["device"]["ip"] for c in first) == sorted(d), str(first))
    expect(all(c["pass"] == 1 and c["change"] == "appeared" for c in first), str(first))
    send(d[1], {"cmd": "SET_BLEND_PCT", "blendPct": 35})
    # Device 5 leaves the network.
    subprocess.run(["ip", "-n", device_namespace(5), "link", "set", "eth0", "down"], check=True)
    out, err = process.communicate(timeout=60)
    expect(process.returncode == 0, f"watch: exit {process.returncode}: {err}")
    later = json_lines(out)
    expect(len(later) == 2, f"passes 2 and 3: {later}")
    changed = [c for c in later if c["change"] == "changed"]
    vanished = [c for c in later if c["change"] == "vanished"]
    expect(changed and changed[0]["device"]["ip"] == d[1] and changed[0]["pass"] == 2 and
           changed[0]["before"]["blendPct"] == 20 and changed[0]["device"]["blendPct"] == 35,
           str(later))
    # Missed once on pass 2, offline on pass 3, with what it last reported.
    expect(vanished and vanished[0]["device"]["ip"] == d[4] and vanished[0]["pass"] == 3 and
           vanished[0]["device"]["group"] == 2, str(later))


def processes_using(folder):
    """Processes whose command line names something in `folder`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if folder.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def interrupt(work):
    """Ctrl-C during the cut ends FFmpeg, removes its part-written tile and sends nothing."""
    video = os.path.join(work, "long.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=320x180:rate=30", "-t", "10", "-pix_fmt", "yuv420p", video],
                   check=True)
    before = [stored(k) for k in range(1, 5)]
    process = subprocess.Popen([CTL, "distribute", video, "--group", "1", "--size", "1920x1080",
                                "--prefix", "stop", "--json"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    lines = []
    for line in process.stdout:
        lines.append(json.loads(line))
        if lines[-1].get("event") == "slice-progress":
            break
    time.sleep(1.0)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    lines += json_lines(out)
    expect(process.returncode == 130, f"interrupted: exit {process.returncode}\n{out}\n{err}")
    expect(lines[-1].get("error") == "已取消", str(lines[-1]))
    expect(not [n for n in os.listdir(work) if n.startswith("stop_")],
           f"a tile was left: {os.listdir(work)}")
    expect(processes_using(work) == [], "FFmpeg outlived the interrupt")
    expect([stored(k) for k in range(1, 5)] == before, "a device received something")


def wall(source):
    work = tempfile.mkdtemp(prefix="velmora-wall.")
    try:
        video = os.path.join(work, "show.mp4")
        shutil.copyfile(source, video)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        found = scan()
        expect(sorted(found) == sorted(DEVICES) and found[DEVICES[4]]["group"] == 2, str(found))
        refusals(work, video)
        distributions(work, video)
        snapshots(work, env)
        snapshot_commands(work, env)
        interrupt(work)
        watch()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("wall lab ok")


def start_own_device(k, folder, extra):
    """A simulator of this test's own in device k's namespace, on the standard ports (the lab's
    device k is moved to other ports), so that it alone can be killed."""
    row, col = position(k)
    args = [os.path.join(os.environ["VELMORA_BUILD_DIR"], "bin", "velmora-devsim"),
            "--netns", device_namespace(k), "--address", "0.0.0.0", "--allow-remote",
            "--group", "1", "--row", str(row), "--col", str(col),
            "--storage", os.path.join(folder, "storage"),
            "--log", os.path.join(folder, "events.jsonl"), *extra]
    os.makedirs(os.path.join(folder, "storage"))
    device = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              stdin=subprocess.DEVNULL)
    ready = device.stdout.readline()
    if not ready.startswith("ready "):
        device.kill()
        fail(f"own device {k} did not start: {ready} {device.stderr.read()}")
    return device


def kill(source):
    work = tempfile.mkdtemp(prefix="velmora-kill.")
    victim = None
    try:
        video = os.path.join(work, "show.mp4")
        shutil.copyfile(source, video)
        own = os.path.join(work, "device3")
        # It stops reading after 1000 bytes of its tile and holds the upload until it is killed.
        victim = start_own_device(3, own, ["--upload-stall-after", "1000"])
        process = subprocess.Popen([CTL, "distribute", video, "--group", "1", "--size", SIZE,
                                    "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, stdin=subprocess.DEVNULL)
        log = os.path.join(own, "events.jsonl")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    if "stopped reading" in f.read():
                        break
            time.sleep(0.05)
        else:
            process.kill()
            fail("device 3 never received its upload")
        victim.kill()
        victim.wait()
        out, err = process.communicate(timeout=120)
        expect(process.returncode == 1, f"exit {process.returncode}\n{out}\n{err}")
        lines = json_lines(out)
        final = lines[-1]
        expect(DEVICES[2] in final.get("error", "") and "1 of 4" in final["error"], str(final))
        results = {e["ip"]: e for e in final["summary"]["devices"]}
        failed = results[DEVICES[2]]
        expect(failed["result"] == "failed" and failed["attempts"] == 2 and failed["error"],
               str(failed))
        expect(any(line.get("event") == "retry" and line["ip"] == DEVICES[2] for line in lines),
               "no retry reported")
        for k in (1, 2, 4):
            expect(results[DEVICES[k - 1]]["result"] == "done", str(results[DEVICES[k - 1]]))
            expect(stored(k) == [tile_name("show", k)], f"device {k} stores {stored(k)}")
            check_tile_stored(work, "show", k)
        expect(stored(3) == [], f"the lab's own device 3 (moved away) received {stored(3)}")
    finally:
        if victim is not None and victim.poll() is None:
            victim.kill()
            victim.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("kill lab ok")


if __name__ == "__main__":
    {"wall": wall, "kill": kill}[sys.argv[1]](sys.argv[2])
