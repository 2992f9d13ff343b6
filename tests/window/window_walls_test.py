# SPDX-License-Identifier: MIT
"""The wall record in the window: the real program under Xvfb, driven by WebKitWebDriver, inside a
namespace lab of four simulated devices in two columns.

After a scan every cell of the wall map carries its status from the record, in colour and in the
record's words, and the summary beside the group says the wall is ready. A gamma set from the
window is shown beside its field as sent from the window; changed on the device behind the
console's back, it shows after the next scan as drift on that cell alone and the summary turns not
ready. "恢复墙面" asks the native confirmation (a screenshot of it is kept for a
person to read; `velmoractl wall restore --dry-run` on the same record lists the same message);
once accepted, the device has its gamma back and the wall is ready again.

Outside the lab the script checks what it needs and re-runs itself through `netns_lab.sh run`."""

import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib  # noqa: E402
from lablib import (LabWindow, check, device_state, find_dialog, log_has, outside_lab,  # noqa: E402
                    screenshot_ppm, wait_until, write_png)

CELLS = """return [...document.querySelectorAll('#wall-map .wall-cell')].map((el) => ({
    at: el.dataset.row + ',' + el.dataset.col, ip: el.dataset.ip || null,
    status: el.dataset.status || null, issues: (el.dataset.issues || '').split(' ').filter(Boolean),
    text: (el.querySelector('.wall-status') || {}).textContent || null,
    border: getComputedStyle(el).borderTopColor }));"""
SUMMARY = """const s = document.getElementById('wall-summary');
    return { text: s.textContent, ready: s.classList.contains('ready'),
             notReady: s.classList.contains('not-ready'), hidden: s.hidden, title: s.title };"""


def behind_the_back(address, line):
    """A command sent straight to a device, as another tool on the network would."""
    with socket.create_connection((address, 8888), timeout=5) as s:
        s.sendall(line.encode() + b"\n")


def scan(page, driver, count):
    before = len(page.log())
    page.click("#btn-scan")
    wait_until("the scan's log line", lambda: len(page.log()) > before and log_has(page, "扫描完成"))
    return wait_until("the cells' statuses", lambda: (lambda cells: len(cells) == count and all(
        c["status"] for c in cells) and cells)(driver.execute(CELLS)))


def dry_run(desktop):
    """What velmoractl, on the window's own record, says a restore of group 1 would send."""
    ctl = os.path.join(winlib.build_dir(), "bin", "velmoractl")
    out = subprocess.run([ctl, "wall", "restore", "--group", "1", "--dry-run", "--json"],
                         env=desktop.env, capture_output=True, text=True, timeout=60)
    try:
        return json.loads(out.stdout)["ok"]
    except (ValueError, KeyError):
        print("     velmoractl: %s %s" % (out.stdout, out.stderr))
        return None


def saved_snapshot(desktop, page):
    """Saves a snapshot from the snapshot tab and reads the file back with velmoractl."""
    page.click('.settings-tab-btn[data-settings-tab="snapshot"]')
    before = len(page.log())
    page.click("#btn-save-snapshot")
    line = wait_until("the save's log line", lambda: next(
        (l for l in page.log()[before:] if "快照保存" in l), None))
    name = line.split("快照已保存：")[-1].strip() if line and "快照已保存：" in line else None
    if name is None:
        print("     the save: %s" % line)
        return None
    ctl = os.path.join(winlib.build_dir(), "bin", "velmoractl")
    out = subprocess.run([ctl, "invoke", "load_snapshot", json.dumps({"filename": name})],
                         env=desktop.env, capture_output=True, text=True, timeout=60)
    try:
        return json.loads(out.stdout.strip().splitlines()[-1])["ok"]
    except (ValueError, KeyError, IndexError):
        print("     velmoractl: %s %s" % (out.stdout, out.stderr))
        return None


def snapshot_before_selecting(desktop, driver, page, addresses):
    """A snapshot saved before any device is clicked holds the group's own 2 x 2 matrix, not
    整体排布's 1 x 1 defaults; a 组 ID no listed device belongs to is refused, saying why."""
    saved = saved_snapshot(desktop, page)
    check(saved is not None and (saved["matrix_rows"], saved["matrix_cols"]) == (2, 2) and
          sorted(d["ip"] for d in saved["devices"]) == sorted(addresses),
          "a save before selecting a device records the group's 2 x 2 wall and its four devices: %s"
          % (saved and {k: saved[k] for k in ("group_id", "matrix_rows", "matrix_cols")}))
    page.type_into("#group-id", "5")
    before = len(page.log())
    page.click("#btn-save-snapshot")
    refused = wait_until("the refusal", lambda: next(
        (l for l in page.log()[before:] if "快照保存失败" in l), None))
    check(bool(refused) and "组 5" in refused, "a group nobody listed belongs to is refused: %s" % refused)
    page.type_into("#group-id", "1")


def statuses_and_restore(desktop, driver, page, main_window, addresses, shots_dir):
    page.click('.tab-btn[data-tab="video-slice"]')
    cells = scan(page, driver, 4)
    snapshot_before_selecting(desktop, driver, page, addresses)
    check(bool(cells), "after a scan every cell of the wall map has a status: %s" % cells)
    cells = cells or []
    check(all(not ({"drift", "offline", "empty", "missing_tile", "missed_cue"} & set(c["issues"]))
              for c in cells), "a freshly scanned wall has no drift and nobody offline: %s" % cells)
    check(all(c["text"] for c in cells), "each cell says its status in words: %s" % cells)
    summary = wait_until("the summary", lambda: (lambda s: s["ready"] and s)(driver.execute(SUMMARY)))
    check(bool(summary) and summary["text"].startswith("组 1") and not summary["hidden"],
          "the summary beside the group says the wall is ready: %s" % driver.execute(SUMMARY))

    # The window sets device 2's gamma (at (1,2)); the record says where the value came from.
    page.click('#device-list li[data-ip="%s"]' % addresses[1])
    page.click('.settings-tab-btn[data-settings-tab="color"]')
    page.type_into("#cfg-gamma", "2.4")
    driver.execute("document.getElementById('cfg-gamma').closest('.setting-item')"
                   ".querySelector('.apply-btn').click();")
    check(wait_until("the gamma sent", lambda: log_has(page, "参数设置 [Gamma 曲线:]=2.4")),
          "the window sends the gamma: %s" % page.log()[-2:])
    origin = wait_until("the origin beside the gamma", lambda: driver.execute(
        "const o = document.getElementById('cfg-gamma').closest('.setting-item')"
        ".querySelector('.setting-origin'); return o && o.textContent;"))
    check(bool(origin) and origin.startswith("2.40 · ") and "窗口" in origin and "扫描" not in origin,
          "beside the gamma: the value sent from the window, never called read: %s" % origin)
    # Saved without a new scan, the snapshot holds what the console last set, not the scan's.
    saved = saved_snapshot(desktop, page)
    entry = next((d for d in (saved or {}).get("devices", []) if d["ip"] == addresses[1]), {})
    check(abs(entry.get("gamma", 0) - 2.4) < 1e-3,
          "a save after the window set a gamma holds that gamma: %s" % entry)
    page.click('.settings-tab-btn[data-settings-tab="color"]')

    # Then another gamma reaches the device from outside the console.
    behind_the_back(addresses[1], '{"cmd":"SET_GAMMA","gamma":1.5}')
    cells = scan(page, driver, 4) or []
    drifted = [c for c in cells if c["status"] == "drift"]
    check([c["ip"] for c in drifted] == [addresses[1]],
          "only the changed device's cell shows drift: %s" % cells)
    check(all("偏差" in (c["text"] or "") for c in drifted), "the drift is told in words: %s" % drifted)
    others = [c["border"] for c in cells if c["status"] != "drift"]
    check(bool(drifted) and drifted[0]["border"] not in others,
          "the drifted cell has a colour of its own: %s" % cells)
    summary = driver.execute(SUMMARY)
    check(summary["notReady"] and summary["text"].startswith("组 1"),
          "the summary says the wall is not ready: %s" % summary)
    shot = screenshot_ppm(desktop, main_window)
    if shot:
        os.makedirs(shots_dir, exist_ok=True)
        write_png(os.path.join(shots_dir, "wall-status.png"), shot)

    planned = dry_run(desktop)
    sending = [d for d in (planned or {}).get("devices", []) if d.get("result") == "would_send"]
    check([(d["ip"], d["messages"]) for d in sending] ==
          [(addresses[1], [{"cmd": "SET_GAMMA", "gamma": 2.4}])],
          "a dry run on the window's record would send the window's gamma back, to that device only: %s"
          % planned)

    page.click("#btn-restore-wall")
    confirm = wait_until("the confirmation", lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)))
    check(confirm is not None, "restoring asks for confirmation in a native dialog")
    if confirm:
        shot = screenshot_ppm(desktop, confirm)
        if shot:
            write_png(os.path.join(shots_dir, "restore-confirm.png"), shot)
            print("     the confirmation, for a person to read: %s" %
                  os.path.join(shots_dir, "restore-confirm.png"))
    for _ in range(3 if confirm else 0):
        desktop.x("xdotool", "windowactivate", "--sync", confirm)
        desktop.x("xdotool", "key", "--clearmodifiers", "Return")
        if wait_until("the confirmation to close",
                      lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)) is None, timeout=5):
            break
    check(wait_until("the restore's end", lambda: log_has(page, "恢复墙面："), timeout=60),
          "the log reports the restore: %s" % page.log()[-3:])
    check(wait_until("the gamma back", lambda: abs(device_state(addresses[1]).get("gamma", 0) - 2.4) < 1e-3),
          "the device has its gamma back: %s" % device_state(addresses[1]).get("gamma"))
    check(wait_until("the ready summary", lambda: driver.execute(SUMMARY)["ready"], timeout=30),
          "after the restore the wall is ready again: %s" % driver.execute(SUMMARY))


def inside_lab():
    lab = LabWindow(4)

    def jobs(driver, page, main_window):
        statuses_and_restore(lab.desktop, driver, page, main_window, lab.addresses, lab.shots_dir)

    lab.run("walls-failure.png", jobs)


if not os.environ.get("VELMORA_LAB_DIR"):
    outside_lab(__file__, devices=4, cols=2, extra_tools=("ffmpeg", "import"))
inside_lab()
