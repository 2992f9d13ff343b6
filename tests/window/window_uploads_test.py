# SPDX-License-Identifier: MIT
"""Uploads the operator can see and stop, and a window that asks before it cancels them: the real
program under Xvfb, driven by WebKitWebDriver, inside a namespace lab of two simulated devices
whose link is slowed so that an upload takes a while.

1. Two uploads at once, one to each device: a row each, naming its file and device.
2. Closing the window while they run asks first (a native question); Return keeps the window
   and the uploads go on.
3. 取消 on one row cancels that upload only: its row and its line say cancelled, the device kept
   nothing of it, the other upload is stored whole.

Outside the lab the script checks what it needs and re-runs itself through `netns_lab.sh run`."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lablib import (LabWindow, check, choose_in_dialog, find_dialog, log_has,  # noqa: E402
                    outside_lab, read_events, wait_until)

SIZE = 6 * 1024 * 1024
ROWS = """return [...document.querySelectorAll('#upload-list .upload-row')].map((r) => ({
    job: r.dataset.jobId, file: r.querySelector('.upload-file').textContent,
    device: r.querySelector('.upload-device').textContent, bar: r.querySelector('.upload-bar').value,
    state: r.querySelector('.upload-state').textContent, ended: r.classList.contains('ended'),
    cancelled: r.classList.contains('job-cancelled'), done: r.classList.contains('job-done')}));"""


def slow_link(on):
    """The console's side of the lab's bridge at about 2 Mbit/s: 6 MiB take some 25 s."""
    if on:
        subprocess.run(["tc", "qdisc", "add", "dev", "br0", "root", "tbf", "rate", "2mbit",
                        "burst", "32kbit", "latency", "500ms"], check=True)
    else:
        subprocess.run(["tc", "qdisc", "del", "dev", "br0", "root"], check=False)


def start_upload(desktop, driver, page, address, path):
    page.click('#device-list .device-item[data-ip="%s"]' % address)
    check(wait_until("the selection", lambda: log_has(page, "选中设备：" + address)), "%s is selected" % address)
    before = len(driver.execute(ROWS))
    page.click("#btn-upload-file")
    check(choose_in_dialog(desktop, ["slash"], path[1:]), "uploading opens the native file chooser")
    check(wait_until("the upload's row", lambda: len(driver.execute(ROWS)) == before + 1),
          "the upload to %s gets a row" % address)


def uploads(desktop, driver, page, main_window, lab_dir, addresses, folder):
    page.click("#btn-scan")
    check(wait_until("two devices", lambda: len(page.devices()) == 2, timeout=30), "the scan lists both devices")
    page.click('.tab-btn[data-tab="file-transfer"]')
    paths = []
    for name in ("first.bin", "second.bin"):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(os.urandom(SIZE))
        paths.append(path)

    slow_link(True)
    try:
        start_upload(desktop, driver, page, addresses[0], paths[0])
        start_upload(desktop, driver, page, addresses[1], paths[1])
        moving = wait_until("both bars moving", lambda: all(
            r["bar"] > 0 and not r["ended"] for r in driver.execute(ROWS)) and driver.execute(ROWS), timeout=30)
        check(bool(moving) and [(r["file"], r["device"]) for r in moving] ==
              [("first.bin", "→ " + addresses[0]), ("second.bin", "→ " + addresses[1])],
              "one row per upload, each naming its file and device: %s" % moving)

        # Closing asks first; Return keeps the window (the question's default).
        desktop.x("wmctrl", "-c", "Velmora Console")
        question = wait_until("the question", lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)),
                              timeout=10)
        check(question is not None, "closing with uploads running asks first")
        if question:
            desktop.x("xdotool", "windowactivate", "--sync", question)
            desktop.x("xdotool", "key", "--clearmodifiers", "Return")
        gone = wait_until("the question to close",
                          lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)) is None, timeout=10)
        check(bool(gone), "Return answers the question")
        time.sleep(1)
        rows = driver.execute(ROWS)
        check(len(rows) == 2 and not any(r["ended"] for r in rows),
              "the window stayed and both uploads go on: %s" % rows)

        # 取消 on the first row stops that upload alone.
        page.click('#upload-list .upload-row[data-job-id="%s"] .upload-cancel' % rows[0]["job"])
        first = rows[0]["job"]
        cancelled = wait_until("the cancelled row", lambda: any(
            r["job"] == first and r["cancelled"] for r in driver.execute(ROWS)) and
            log_has(page, "文件上传已取消：first.bin → " + addresses[0]), timeout=30)
        check(bool(cancelled), "the row and the log say the first upload was cancelled: %s" % driver.execute(ROWS))
    finally:
        slow_link(False)

    done = wait_until("the second upload", lambda: any(r["done"] for r in driver.execute(ROWS)), timeout=60)
    check(bool(done), "the other upload is stored: %s" % driver.execute(ROWS))
    check(log_has(page, "文件上传成功：second.bin → " + addresses[1]), "its line names file and device")
    stored = [(k, e.get("name"), e.get("result")) for k in (1, 2) for e in read_events(lab_dir, k)
              if e.get("event") == "upload"]
    check((1, "first.bin", "stored") not in stored and (2, "second.bin", "stored") in stored,
          "only the second upload was stored: %s" % stored)


def inside_lab():
    lab = LabWindow(2)
    folder = os.path.join(lab.desktop.scratch, "uploads")
    os.makedirs(folder, exist_ok=True)

    def jobs(driver, page, main_window):
        uploads(lab.desktop, driver, page, main_window, lab.lab_dir, lab.addresses, folder)

    lab.run("uploads-failure.png", jobs)


if not os.environ.get("VELMORA_LAB_DIR"):
    outside_lab(__file__, devices=2, extra_tools=("tc",))
inside_lab()
