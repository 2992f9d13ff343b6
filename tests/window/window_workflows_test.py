# SPDX-License-Identifier: MIT
"""The window's longer jobs end to end: the real program under Xvfb, driven by WebKitWebDriver,
inside a namespace lab with two simulated devices.

1. While a scan runs, the window paints the page's busy state: screenshots taken during the scan
   show `btn-scan` in its disabled colour, and the page reads "📡 扫描中..." meanwhile. Short
   commands asked together are answered in the order they were asked, the scan in a lane of its
   own.
2. Slicing from the tab: a tiny generated clip is chosen in the native file chooser and cut into
   a 1 × 2 matrix; the tiles appear next to it and the progress bar moves.
3. A snapshot saved from the window, a device changed afterwards, the snapshot imported through
   the native file chooser (which starts in the snapshots folder) and applied after the native
   confirmation: the device's log shows the saved value sent again and its state is restored.

Outside the lab the script checks what it needs and re-runs itself through `netns_lab.sh run`, so
the window, its WebDriver service and every broadcast stay in the lab's console namespace."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lablib import (LabWindow, check, choose_in_dialog, device_state, find_dialog,  # noqa: E402
                    log_has, outside_lab, pixel, read_events, screenshot_ppm, wait_until, write_png)

DISABLED = (0x55, 0x55, 0x55)  # the page's colour of a disabled button


def scan_busy_state_is_painted(desktop, driver, page, window, addresses, shots_dir):
    rect = driver.execute("const r = document.getElementById('btn-scan').getBoundingClientRect();"
                          "return [r.left, r.top, r.width, r.height];")
    # Left of the centred caption, inside the padding: only the button's background shows there.
    x, y = int(rect[0]) + 6, int(rect[1] + rect[3] / 2)
    check(pixel(screenshot_ppm(desktop, window), x, y) not in (None, DISABLED),
          "before the scan the button is not drawn disabled")

    page.click("#btn-scan")
    shots, texts = [], []
    started = time.time()
    while time.time() - started < 4:
        shots.append((time.time() - started, screenshot_ppm(desktop, window)))
        texts.append(driver.execute("const b = document.getElementById('btn-scan');"
                                    "return [b.textContent, b.disabled];"))
        time.sleep(0.15)
    colours = [(round(t, 2), pixel(s, x, y)) for t, s in shots]
    busy = [i for i, (_, colour) in enumerate(colours) if colour == DISABLED]
    print("     %d screenshots during the scan, %d show the busy button" % (len(shots), len(busy)))
    check(len(busy) >= 2, "screenshots taken while the scan runs show the disabled button: %s" % colours)
    check(["📡 扫描中...", True] in texts,
          "meanwhile the page answers and reads \"📡 扫描中...\" on a disabled button: %s" % texts[:3])
    if busy:
        os.makedirs(shots_dir, exist_ok=True)
        write_png(os.path.join(shots_dir, "scan-busy.png"), shots[busy[0]][1])
    listed = wait_until("two devices", lambda: len(page.devices()) == 2 and page.devices(), timeout=30)
    check(sorted(d["ip"] for d in listed or []) == sorted(addresses), "the scan then lists both devices")
    check(wait_until("the restored button", lambda: pixel(screenshot_ppm(desktop, window), x, y) != DISABLED,
                     timeout=10), "after the scan the button is drawn enabled again")


def answers_keep_their_order(driver):
    """Short commands are answered in the order they were asked; a scan asked before them, which
    takes 1.5 s, runs in the scans' lane and holds none of them up, and a background command's
    answer does not wait for anything."""
    driver.execute("""
        const v = window.velmora;
        window.__order = [];
        const note = (name) => () => window.__order.push(name);
        v.invoke('scan_devices', {}).then(note('scan'), note('scan failed'));
        v.invoke('scan_device', {}).then(note('misspelt ok'), note('misspelt'));
        v.invoke('load_snapshot', { filename: 'none.json' }).then(note('load ok'), note('load'));
        v.invoke('slice_video', {}).then(note('slice ok'), note('slice'));
        return true;""")
    order = wait_until("four answers", lambda: len(driver.execute("return window.__order;")) == 4 and
                       driver.execute("return window.__order;"), timeout=30)
    # The refused background command and the two short ones run side by side, so only the short
    # ones' order among themselves is fixed.
    check(sorted(order or []) == ["load", "misspelt", "scan", "slice"] and order[-1] == "scan" and
          [name for name in order if name in ("misspelt", "load")] == ["misspelt", "load"],
          "short commands answer in arrival order, not behind the scan, a background one at "
          "once: %s" % order)


def slicing_from_the_tab(desktop, driver, page, clip):
    page.click('.tab-btn[data-tab="video-slice"]')
    page.click("#btn-select-video")
    check(choose_in_dialog(desktop, ["slash"], clip[1:]), "choosing a video opens the native file chooser")
    check(wait_until("the chosen video", lambda: driver.execute(
        "return document.getElementById('slice-status').textContent;") == "已选择：show.mp4"),
        "the tab shows the chosen video")
    page.type_into("#slice-prefix", "  e2e  ")
    page.click("#btn-start-slice")
    bar_values, states = set(), []
    finished = None
    started = time.time()
    while time.time() - started < 600:
        value, disabled, _ = driver.execute(
            "return [document.getElementById('slice-progress-bar').value,"
            " document.getElementById('btn-start-slice').disabled,"
            " document.getElementById('slice-status').textContent];")
        bar_values.add(value)
        states.append(disabled)
        if log_has(page, "切割完成") or log_has(page, "切割失败"):
            finished = driver.execute("return document.getElementById('slice-status').textContent;")
            break
        time.sleep(0.2)
    folder = os.path.dirname(clip)
    tiles = [os.path.join(folder, "e2e_(1,%d)_组1_%02d.mp4" % (c, c)) for c in (1, 2)]
    print("     slicing took %.1f s; bar values seen: %s" % (time.time() - started, sorted(bar_values)))
    check(all(os.path.getsize(t) > 0 for t in tiles if os.path.exists(t)) and all(map(os.path.exists, tiles)),
          "both tiles were written next to the clip: %s" % sorted(os.listdir(folder)))
    check(any(0 < v < 100 for v in bar_values) and 100 in bar_values,
          "the progress bar moved through the job to the end: %s" % sorted(bar_values))
    check(finished == "切割完成：2 个文件", "the status line shows the job's final state: %r" % finished)
    check(states and states[0] is True, "the start button is disabled while the job runs")
    check(driver.execute("return document.getElementById('btn-start-slice').disabled;") is False,
          "and enabled again afterwards")
    log = page.log()
    done = [i for i, line in enumerate(log) if line.startswith("log-line success") and "切割完成：2 个文件" in line]
    listed = log[done[0] - 2:done[0]] if done and done[0] >= 2 else []
    check(len(listed) == 2 and all(line.startswith("log-line info ") and line.endswith(tile)
                                   for line, tile in zip(listed, tiles)),
          "the log names each file, then the final line reports two: %s" % log[-3:])


def snapshot_restores_a_changed_device(desktop, driver, page, main_window, lab_dir, addresses):
    data_home = desktop.program_env()["XDG_DATA_HOME"]
    folder = os.path.join(data_home, "com.velmora.console", "snapshots")
    target = addresses[0]

    page.click('.settings-tab-btn[data-settings-tab="snapshot"]')
    page.click("#btn-save-snapshot")
    check(wait_until("the save line", lambda: log_has(page, "快照保存：快照已保存：snapshot_")),
          "the snapshot is saved from the window")
    saved = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    check(len(saved) == 1, "one snapshot file in the snapshots folder: %s" % saved)
    if len(saved) != 1:
        return

    # Change the device after the snapshot was taken.
    page.click('#device-list .device-item[data-ip="%s"]' % target)
    page.click('.settings-tab-btn[data-settings-tab="color"]')
    page.type_into("#cfg-gamma", "1.6")
    page.click("#cfg-gamma + .apply-btn")
    changed = wait_until("the changed gamma", lambda: device_state(target).get("gamma") == 1.6)
    check(changed, "the device took gamma 1.6: %s" % device_state(target).get("gamma"))

    before = len(read_events(lab_dir, 1))
    page.click('.settings-tab-btn[data-settings-tab="snapshot"]')
    page.click("#btn-load-snapshot")
    # Only the file name is typed into the location field: it is found because the chooser
    # starts in the snapshots folder.
    check(choose_in_dialog(desktop, ["ctrl+l"], saved[0]), "importing opens the native file chooser")
    confirm = wait_until("the confirmation", lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)))
    check(confirm is not None, "applying asks for confirmation in a native dialog")
    status = driver.execute("return document.getElementById('snapshot-status').textContent;")
    # Saved before any device was selected, the snapshot holds the group's own 1 x 2 wall.
    check(status.startswith("组 1 · 1×2 · 2 台设备 · "), "the snapshot is summarised: %r" % status)
    if confirm:
        desktop.x("xdotool", "windowactivate", "--sync", confirm)
        desktop.x("xdotool", "key", "--clearmodifiers", "Return")
    check(wait_until("the apply result", lambda: log_has(page, "快照应用完成：2/2 台设备"), timeout=60),
          "the log reports the snapshot applied to both devices: %s" % page.log()[-4:])
    for ip in addresses:
        check(log_has(page, "快照应用：%s 成功" % ip), "the log names %s as applied" % ip)
    gammas = [e.get("line") for e in read_events(lab_dir, 1)[before:]
              if e.get("event") == "command" and e.get("cmd") == "SET_GAMMA" and e.get("result") == "applied"]
    check(gammas == ['{"cmd":"SET_GAMMA","gamma":2.2}'],
          "the device's log shows the saved gamma sent again: %s" % gammas)
    check(device_state(target).get("gamma") == 2.2, "the device's gamma is restored to 2.2")


def inside_lab():
    lab = LabWindow(2)
    desktop, addresses = lab.desktop, lab.addresses

    def jobs(driver, page, main_window):
        scan_busy_state_is_painted(desktop, driver, page, main_window, addresses, lab.shots_dir)
        answers_keep_their_order(driver)
        slicing_from_the_tab(desktop, driver, page, lab.clip)
        snapshot_restores_a_changed_device(desktop, driver, page, main_window, lab.lab_dir, addresses)

    lab.run("workflows-failure.png", jobs)


if not os.environ.get("VELMORA_LAB_DIR"):
    outside_lab(__file__, devices=2, extra_tools=("ffmpeg", "import"))
inside_lab()
