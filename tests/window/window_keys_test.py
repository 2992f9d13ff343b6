# SPDX-License-Identifier: MIT
"""What the operator types stays in the field, and a cancelled distribution says so everywhere:
the real program under Xvfb, driven by WebKitWebDriver, inside a namespace lab of four simulated
devices as a 2 × 2 wall.

1. With a device selected, "sad_show" and the arrow keys typed into the slicing tab's prefix
   field and a number field reach no device: its log shows no MOVE_POINT or SELECT_POINT. Nor do
   the letters typed after Tab has taken the focus from the prefix to a button, nor W with no
   field focused, while the keyboard switch is off. Once the operator has clicked "键盘微调", W
   moves one point (the device records it), so the device's log is the right witness.
2. A distribution cancelled while it runs ends in one final state: one last log line
   "分发已取消…", the status line naming it, the bar marked cancelled, no cell still waiting or
   working, and nothing logged after it.

Outside the lab the script checks what it needs and re-runs itself through `netns_lab.sh run`."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lablib import (LabWindow, check, choose_in_dialog, find_dialog, log_has,  # noqa: E402
                    outside_lab, read_events, wait_until)

ARROW_UP, ARROW_DOWN, ARROW_LEFT = "\ue013", "\ue015", "\ue012"
POINT_COMMANDS = ("MOVE_POINT", "SELECT_POINT")
STATE = """const bar = document.getElementById('slice-progress-bar');
    return {status: document.getElementById('slice-status').textContent, bar: bar.className,
            stages: [...document.querySelectorAll('#wall-map .wall-stage')].map((s) => s.textContent),
            log: [...document.querySelectorAll('#log-content .log-line')].map((l) => l.textContent)};"""


def point_commands(lab_dir):
    return [e.get("line") for e in read_events(lab_dir, 1)
            if e.get("event") == "command" and e.get("cmd") in POINT_COMMANDS]


def typing_moves_nothing(desktop, driver, page, main_window, lab_dir, addresses):
    page.click("#btn-scan")
    check(wait_until("four devices", lambda: len(page.devices()) == 4, timeout=30),
          "the scan lists the four devices")
    page.click('#device-list .device-item[data-ip="%s"]' % addresses[0])
    check(wait_until("the selection", lambda: log_has(page, "获取文件列表")), "a device is selected")

    page.type_into("#slice-prefix", "sad_show" + "wasd" + ARROW_UP + ARROW_LEFT)
    page.type_into("#slice-rows", "2" + ARROW_UP + ARROW_DOWN + "w")
    typed = driver.execute("return document.getElementById('slice-prefix').value;")
    check(typed == "sad_showwasd", "the letters land in the prefix field: %r" % typed)
    time.sleep(2)
    check(point_commands(lab_dir) == [], "typing into fields sent no point command: %s" % point_commands(lab_dir))

    # Tab takes the focus from the prefix to the next button; letters there are no shortcut, nor
    # is W with nothing focused, while the switch is off.
    page.click("#slice-prefix")
    desktop.x("xdotool", "windowactivate", "--sync", main_window)
    desktop.x("xdotool", "key", "--clearmodifiers", "Tab")
    desktop.type_text("_wallsd")
    focused = driver.execute("return document.activeElement.id;")
    check(focused == "btn-start-slice", "Tab moved the focus to the next button: %r" % focused)
    driver.execute("document.activeElement.blur();")
    desktop.x("xdotool", "key", "--clearmodifiers", "w")
    time.sleep(2)
    check(point_commands(lab_dir) == [],
          "Tab, letters and W with the switch off sent no point command: %s" % point_commands(lab_dir))

    # Armed by the operator's click, the same key moves exactly one point of the selected device.
    page.click("#btn-key-arm")
    armed = wait_until("the switch armed", lambda: driver.execute(
        "return document.getElementById('key-arm-target').textContent;") == "→ " + addresses[0])
    check(bool(armed), "the armed switch names the selected device")
    desktop.x("xdotool", "windowactivate", "--sync", main_window)
    desktop.x("xdotool", "key", "--clearmodifiers", "w")
    moved = wait_until("the shortcut's move", lambda: point_commands(lab_dir), timeout=15)
    check(moved == ['{"cmd":"MOVE_POINT","direction":"UP","speed":10}'],
          "armed, W moves one point on the selected device: %s" % moved)
    desktop.x("xdotool", "key", "--clearmodifiers", "Escape")
    off = wait_until("the switch off", lambda: driver.execute(
        "return document.getElementById('btn-key-arm').getAttribute('aria-checked');") == "false")
    check(bool(off), "Escape turns the switch off")


def make_slow_clip(folder):
    """A clip long enough that cutting it for four tiles takes a while, so there is time to cancel."""
    clip = os.path.join(folder, "long.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=duration=20:size=640x360:rate=25", "-pix_fmt", "yuv420p", "-y", clip],
                   check=True, stdin=subprocess.DEVNULL)
    return clip


def cancel_ends_once(desktop, driver, page, main_window, clip):
    page.click('.tab-btn[data-tab="video-slice"]')
    page.click("#btn-select-video")
    check(choose_in_dialog(desktop, ["slash"], clip[1:]), "choosing a video opens the native file chooser")
    check(wait_until("the chosen video", lambda: log_has(page, "选择视频：" + clip)), "the video is chosen")
    target = driver.execute("return document.getElementById('distribute-target').textContent;")
    check(target == "组 1 · 2×2 · 4 台", "beside the button, the wall it will fill: %r" % target)

    page.click("#btn-distribute")
    confirm = wait_until("the confirmation", lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)))
    check(confirm is not None, "distributing asks for confirmation in a native dialog")
    for _ in range(3 if confirm else 0):
        desktop.x("xdotool", "windowactivate", "--sync", confirm)
        desktop.x("xdotool", "key", "--clearmodifiers", "Return")
        if wait_until("the confirmation to close",
                      lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)) is None, timeout=5):
            break
    running = wait_until("the job under way", lambda: any(
        s in ("切割中", "上传中") for s in driver.execute(STATE)["stages"]), timeout=120, interval=0.1)
    check(bool(running), "the cells show the job under way: %s" % driver.execute(STATE)["stages"])
    page.click("#btn-cancel-distribute")
    ended = wait_until("the final line", lambda: log_has(page, "分发已取消") or log_has(page, "分发完成")
                       or log_has(page, "分发失败"), timeout=120)
    check(bool(ended), "the distribution ends")
    time.sleep(3)  # anything the job still sent would arrive now
    state = driver.execute(STATE)
    finals = [line for line in state["log"] if "分发已取消" in line or "分发完成" in line or "分发失败" in line]
    check(len(finals) == 1 and "分发已取消" in finals[0], "one final line, and it says cancelled: %s" % finals)
    check(any("分发已取消" in line for line in state["log"][-1:]), "nothing is logged after it: %s" % state["log"][-3:])
    check("已取消" in state["status"], "the status line names the final state: %r" % state["status"])
    check(state["bar"] == "job-cancelled", "the bar is marked cancelled: %r" % state["bar"])
    check(not any(s in ("等待", "切割中", "上传中", "核对中") for s in state["stages"]),
          "no cell is left waiting or working: %s" % state["stages"])


def inside_lab():
    lab = LabWindow(4)
    clip = make_slow_clip(os.path.dirname(lab.clip))

    def jobs(driver, page, main_window):
        typing_moves_nothing(lab.desktop, driver, page, main_window, lab.lab_dir, lab.addresses)
        cancel_ends_once(lab.desktop, driver, page, main_window, clip)

    lab.run("keys-failure.png", jobs)


if not os.environ.get("VELMORA_LAB_DIR"):
    outside_lab(__file__, devices=4, cols=2, extra_tools=("ffmpeg", "import"))
inside_lab()
