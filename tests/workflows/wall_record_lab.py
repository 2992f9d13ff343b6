#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The wall record against simulated devices inside a lab console namespace (see
wall_record_lab_test.sh): settings recorded with their face, drift put back, a missed cue re-sent
to the one device that missed it, a replaced device adopted with one SET_CONFIG and its tile, and
a corrupt record refused, kept, and never in the way of a command.

Usage: wall_record_lab.py SOURCE_CLIP
Lab: 3 devices in 2 columns; devices 1 and 2 are group 1's 1 x 2 wall, device 3 is in group 2.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CTL = os.path.join(os.environ["VELMORA_BUILD_DIR"], "bin", "velmoractl")
LAB = os.environ["VELMORA_LAB_DIR"]
DEVICES = os.environ["VELMORA_LAB_DEVICES"].split()
D1, D2, D3 = DEVICES
ENV = {}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def ctl(*args):
    result = subprocess.run([CTL, *args], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, env=ENV, timeout=300)
    return result.returncode, result.stdout, result.stderr


def call(command, args):
    """The command's answer line as {"ok":…} or {"error":…}, and velmoractl's standard error."""
    code, out, err = ctl("invoke", command, json.dumps(args))
    lines = out.strip().splitlines()
    expect(lines, f"{command} {args}: no answer (exit {code})\n{err}")
    return json.loads(lines[-1]), err


def invoke(command, args):
    answer, err = call(command, args)
    expect("ok" in answer, f"{command} {args}: {answer} {err}")
    return answer["ok"]


def compact(message):
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False)


def send(ip, message):
    return invoke("send_tcp_command", {"ip": ip, "cmdJson": compact(message)})


def behind_the_console(ip, message):
    """A command straight to the device's TCP port, as another tool would send it."""
    with socket.create_connection((ip, 8888), timeout=5) as s:
        s.sendall((compact(message) + "\n").encode())
        s.shutdown(socket.SHUT_WR)
        s.recv(4096)


def state(ip):
    return json.loads(invoke("send_tcp_query", {"ip": ip, "cmdJson": '{"cmd":"DEVSIM_STATE"}'}))


def scan():
    return {d["ip"]: d for d in invoke("scan_devices", {})}


def status(group=1, files=False):
    return invoke("wall_status", {"group": group, "files": files})


def cell(report, row, col):
    for c in report["cells"]:
        if (c["row"], c["col"]) == (row, col):
            return c
    fail(f"no cell ({row},{col}) in {report}")


def link(k, up):
    ns = os.environ["VELMORA_LAB_CONSOLE_NS"][:-len("-c")] + f"-d{k}"
    subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "eth0", "up" if up else "down"],
                   check=True)


def datagrams(k, cmd):
    with open(os.path.join(LAB, f"dev{k}", "events.jsonl"), encoding="utf-8") as f:
        return sum(1 for line in f
                   if '"proto":"udp"' in line and f'\\"cmd\\":\\"{cmd}\\"' in line)


def stored(k):
    folder = os.path.join(LAB, f"dev{k}", "storage")
    return sorted(name for name in os.listdir(folder) if not name.startswith("."))


def config(row, col, gamma):
    return {"matrix_rows": 1, "matrix_cols": 2, "self_row": row, "self_col": col,
            "blend_percentage": 20, "enable_feather": True, "show_red_zone": False,
            "color_r": 1.0, "color_g": 0.95, "color_b": 1.0, "brightness": 0.8, "gamma": gamma,
            "group_id": 1, "play_mode": 0, "startup_mode": 1, "auto_start": True}


def recorded_with_face():
    scan()
    invoke("send_device_config", {"ip": D1, "config": config(1, 1, 2.2)})
    invoke("send_device_config", {"ip": D2, "config": config(1, 2, 2.2)})
    send(D1, {"cmd": "SET_GAMMA", "gamma": 1.8})
    record = invoke("wall_record", {"ip": D1})
    gamma = record["settings"]["gamma"]
    expect(gamma["value"] == 1.8 and gamma["source"] == "sent" and gamma["face"] == "cli",
           f"gamma as recorded: {gamma}")
    expect(gamma["origin"].endswith("由命令行发送"), gamma["origin"])
    brightness = record["settings"]["brightness"]
    expect(brightness["source"] == "config" and brightness["face"] == "cli", str(brightness))
    expect((record["group"], record["row"], record["col"]) == (1, 1, 1), str(record))
    expect(record["lastScan"]["online"] and record["lastScan"]["device"]["ip"] == D1,
           str(record["lastScan"]))
    # A failed command records nothing.
    answer, _ = call("send_tcp_command", {"ip": os.environ["VELMORA_LAB_BLACKHOLE"],
                                          "cmdJson": '{"cmd":"SET_GAMMA","gamma":3}'})
    expect("error" in answer, str(answer))
    answer, _ = call("wall_record", {"ip": os.environ["VELMORA_LAB_BLACKHOLE"]})
    expect("error" in answer, f"a failed command was recorded: {answer}")
    expect(invoke("wall_groups", {}) == [1, 2], "groups")


def distributed(work, video):
    code, out, err = ctl("distribute", video, "--group", "1", "--size", "160x96", "--prefix", "w")
    expect(code == 0, f"distribute: exit {code}\n{out}\n{err}")
    for ip in (D1, D2):
        content = invoke("wall_record", {"ip": ip})["content"]["stored"]
        expect(len(content) == 1 and content[0]["source"] == video and content[0]["face"] == "cli",
               f"{ip} content: {content}")
    report = status(files=True)
    expect(report["ready"], f"not ready after the distribution: {report}")
    expect(cell(report, 1, 2)["content"]["present"] is True, str(report))


def drift():
    behind_the_console(D1, {"cmd": "SET_GAMMA", "gamma": 2.5})
    report = status()
    c = cell(report, 1, 1)
    expect(not report["ready"] and c["issues"] == ["drift"], str(report))
    expect(c["drift"] == [{"field": "gamma", "intended": 1.8, "observed": 2.5}], str(c["drift"]))
    expect(cell(report, 1, 2)["issues"] == [], str(report))
    dry = invoke("restore_wall", {"group": 1, "dryRun": True})
    expect([(d["ip"], d["messages"], d["result"]) for d in dry["devices"]]
           == [(D1, [{"cmd": "SET_GAMMA", "gamma": 1.8}], "would_send")], str(dry))
    expect(state(D1)["gamma"] == 2.5, "the dry run sent something")
    done = invoke("restore_wall", {"group": 1, "dryRun": False})
    expect([d["result"] for d in done["devices"]] == ["sent"], str(done))
    expect(abs(state(D1)["gamma"] - 1.8) < 1e-6, str(state(D1)))
    expect(status()["ready"], "not ready after the restore")


def missed_cue():
    link(2, False)
    try:
        scan()
        invoke("broadcast_global_command", {"cmd": "STOP", "prefix": ""})
    finally:
        link(2, True)
    time.sleep(0.5)
    report = status()
    expect(cell(report, 1, 2)["issues"] == ["missed_cue"], str(report))
    expect(cell(report, 1, 2)["missedCue"]["cmd"] == "STOP", str(report))
    expect(cell(report, 1, 1)["missedCue"] is None, str(report))
    before = (datagrams(1, "STOP"), datagrams(2, "STOP"))
    expect(before[1] == 0, "device 2 heard the broadcast while off the network")
    done = invoke("restore_wall", {"group": 1, "dryRun": False, "cue": True})
    expect([(d["ip"], d["cue"]) for d in done["devices"]]
           == [(D2, {"cmd": "STOP", "prefix": ""})], str(done))
    time.sleep(0.3)
    expect((datagrams(1, "STOP"), datagrams(2, "STOP")) == (before[0], 1), "cue went elsewhere")
    expect(state(D2)["playback"] == state(D1)["playback"], "device 2 did not take the cue")
    expect(status()["ready"], "not ready after the cue")


def replaced():
    tile = invoke("wall_record", {"ip": D2})["content"]["stored"][0]["name"]
    link(2, False)
    try:
        # Device 3 is moved into device 2's place by another tool.
        for message in ({"cmd": "SET_GROUP_ID", "groupId": 1}, {"cmd": "SET_SELF_ROW", "row": 1},
                        {"cmd": "SET_SELF_COL", "col": 2}):
            behind_the_console(D3, message)
        scan()
        report = status()
        c = cell(report, 1, 2)
        expect(c["ip"] == D3 and c["replaces"] == D2 and c["issues"][0] == "replaced", str(c))
        expect(c["text"] == "已更换：原 " + D2, c["text"])
        done = invoke("restore_wall", {"group": 1, "dryRun": False, "adopt": True,
                                       "content": True})
        expect(len(done["devices"]) == 1, str(done))
        d = done["devices"][0]
        expect(d["ip"] == D3 and d["adopted"] and len(d["messages"]) == 1
               and d["messages"][0]["cmd"] == "SET_CONFIG", str(d))
        expect([u["name"] for u in d["uploads"]] == [tile], str(d))
        expect(tile in stored(3), f"device 3 stores {stored(3)}")
        s = state(D3)
        expect(abs(s["brightness"] - 0.8) < 1e-6 and s["self_col"] == 2, str(s))
        record = invoke("wall_record", {"ip": D3})
        expect(record["settings"]["brightness"]["source"] == "config", str(record))
        answer, _ = call("wall_record", {"ip": D2})
        expect("error" in answer, "the replaced device stays in the record")
        report = status(files=True)
        expect(cell(report, 1, 2)["issues"] == [], str(report))
    finally:
        link(2, True)


def corrupt(data):
    path = os.path.join(data, "com.velmora.console", "walls.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"version":1,"devices":[')
    answer, err = call("send_tcp_command",
                       {"ip": D1, "cmdJson": '{"cmd":"SET_BRIGHTNESS","brightness":0.7}'})
    expect(answer == {"ok": "指令发送成功"}, f"the command's answer changed: {answer}")
    expect(path in err, f"the problem was not reported: {err!r}")
    answer, _ = call("wall_status", {"group": 1, "devices": []})
    expect("error" in answer and path in answer["error"], str(answer))
    with open(path, encoding="utf-8") as f:
        expect(f.read() == '{"version":1,"devices":[', "the corrupt record was overwritten")
    kept = invoke("wall_reset", {})["kept"]
    with open(kept, encoding="utf-8") as f:
        expect(f.read() == '{"version":1,"devices":[', "the bad file was not kept")
    expect(invoke("wall_groups", {}) == [], "the fresh record is not empty")


def main(source):
    work = tempfile.mkdtemp(prefix="velmora-walls.")
    try:
        data = os.path.join(work, "data")
        ENV.update(os.environ, XDG_DATA_HOME=data)
        video = os.path.join(work, "show.mp4")
        shutil.copyfile(source, video)
        recorded_with_face()
        distributed(work, video)
        drift()
        missed_cue()
        replaced()
        corrupt(data)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("wall record lab ok")


if __name__ == "__main__":
    main(sys.argv[1])
