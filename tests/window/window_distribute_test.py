# SPDX-License-Identifier: MIT
"""Distributing from the window to a 2 × 2 wall: the real program under Xvfb, driven by
WebKitWebDriver, inside a namespace lab of four simulated devices in two columns.

After a scan the slicing tab shows the wall map of group 1 (four cells in two rows); once a tiny
generated clip is chosen in the native file chooser, each cell shows its part of the preview
frame. "🚀 切割并分发到墙" asks the native confirmation; after it the cells follow the job and the
log reports all four devices stored; each device holds exactly the tile cut for its place, byte
for byte. A screenshot of the wall map with the preview is kept for the README.

Outside the lab the script checks what it needs and re-runs itself through `netns_lab.sh run`."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lablib import (LabWindow, check, choose_in_dialog, find_dialog, log_has,  # noqa: E402
                    outside_lab, screenshot_ppm, wait_until, write_png)

WALL_CELLS = """return [...document.querySelectorAll('#wall-map .wall-cell')].map((el) => [
    el.dataset.row, el.dataset.col, el.dataset.ip || null,
    [...el.querySelectorAll('img.wall-crop')].filter((i) => i.complete && i.naturalWidth > 0).length,
    (el.querySelector('.wall-stage') || {}).textContent || null]);"""


def position(k):
    return (k - 1) // 2 + 1, (k - 1) % 2 + 1


def distribute_to_the_wall(desktop, driver, page, main_window, lab_dir, addresses, clip, shots_dir):
    page.click("#btn-scan")
    check(wait_until("four devices", lambda: len(page.devices()) == 4, timeout=30),
          "the scan lists the four devices")
    page.click('.tab-btn[data-tab="video-slice"]')
    cells = wait_until("the wall map", lambda: len(driver.execute(WALL_CELLS)) == 4 and
                       driver.execute(WALL_CELLS))
    expected = sorted((str(position(k)[0]), str(position(k)[1]), ip) for k, ip in enumerate(addresses, 1))
    check(sorted(tuple(c[:3]) for c in cells or []) == expected,
          "the wall map shows each device at its place: %s" % cells)

    page.click("#btn-select-video")
    check(choose_in_dialog(desktop, ["slash"], clip[1:]), "choosing a video opens the native file chooser")
    shown = wait_until("the preview crops", lambda: all(c[3] == 1 for c in driver.execute(WALL_CELLS)))
    check(shown, "each cell shows its part of the preview frame: %s" % driver.execute(WALL_CELLS))
    shot = screenshot_ppm(desktop, main_window)
    if shot:
        os.makedirs(shots_dir, exist_ok=True)
        write_png(os.path.join(shots_dir, "wall-map.png"), shot)

    page.type_into("#slice-prefix", "wall")
    page.click("#btn-distribute")
    confirm = wait_until("the confirmation", lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)))
    check(confirm is not None, "distributing asks for confirmation in a native dialog")
    # Return goes to whichever window has the focus: pressed again until the dialog is gone.
    for _ in range(3 if confirm else 0):
        desktop.x("xdotool", "windowactivate", "--sync", confirm)
        desktop.x("xdotool", "key", "--clearmodifiers", "Return")
        if wait_until("the confirmation to close",
                      lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)) is None, timeout=5):
            break
    stages = set()

    def finished():
        stages.update(c[4] for c in driver.execute(WALL_CELLS) if c[4])
        return log_has(page, "分发完成") or log_has(page, "分发失败")

    wait_until("the end of the distribution", finished, timeout=600, interval=0.2)
    print("     stages seen in the cells: %s" % sorted(stages))
    check(log_has(page, "分发完成：4/4 台设备已存好分块"),
          "the log reports every device stored: %s" % page.log()[-3:])
    check("完成" in stages and len(stages) >= 2, "the cells followed the job: %s" % sorted(stages))
    # Every cell ends as its tile did: all stored, none marked failed after a success.
    ends = wait_until("every cell's last stage", lambda: (lambda cells: all(c[4] == "完成" for c in cells) and cells)(
        driver.execute(WALL_CELLS)), timeout=10)
    check(bool(ends), "each cell shows its tile stored: %s" % driver.execute(WALL_CELLS))
    failed = driver.execute("return document.querySelectorAll('#wall-map .wall-cell.failed').length;")
    check(failed == 0, "no cell is framed as failed: %d" % failed)
    folder = os.path.dirname(clip)
    for k, ip in enumerate(addresses, 1):
        row, col = position(k)
        name = "wall_(%d,%d)_组1_%02d.mp4" % (row, col, k)
        stored = os.listdir(os.path.join(lab_dir, "dev%d" % k, "storage"))
        check(stored == [name], "device %d (%s) stores only its own tile: %s" % (k, ip, stored))
        if stored == [name]:
            with open(os.path.join(lab_dir, "dev%d" % k, "storage", name), "rb") as got, \
                    open(os.path.join(folder, name), "rb") as cut:
                check(got.read() == cut.read(), "device %d stores the tile's exact bytes" % k)


def inside_lab():
    lab = LabWindow(4)

    def jobs(driver, page, main_window):
        distribute_to_the_wall(lab.desktop, driver, page, main_window, lab.lab_dir, lab.addresses,
                               lab.clip, lab.shots_dir)

    lab.run("distribute-failure.png", jobs)


if not os.environ.get("VELMORA_LAB_DIR"):
    outside_lab(__file__, devices=4, cols=2, extra_tools=("ffmpeg", "ffprobe", "import"))
inside_lab()
