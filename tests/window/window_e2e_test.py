# SPDX-License-Identifier: MIT
"""The console end to end: the real window, driven by WebKitWebDriver, inside a namespace lab with
two simulated devices. An operator's round: scan, pick a device and see its files, upload a file
through the native file chooser, delete it after the native confirmation, and apply one setting.

Outside the lab the script checks what it needs and re-runs itself through `netns_lab.sh run`, so
the window, its WebDriver service and every broadcast stay in the lab's console namespace."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib  # noqa: E402
from lablib import (check, drive_window, enter_console_namespace_checked, find_dialog,  # noqa: E402
                    outside_lab, read_events, wait_until)

UPLOAD_NAME = "e2e-clip.bin"
SEEDED_NAME = "already-there.mp4"


def inside_lab():
    lab_dir = os.environ["VELMORA_LAB_DIR"]
    build = winlib.build_dir()
    program = os.path.join(build, "bin", "velmora-console")

    # Everything below runs in the lab's console namespace: its only ways out are the lab bridge
    # and loopback, so the scan's broadcast reaches the two simulated devices and nothing else.
    addresses = enter_console_namespace_checked(2)

    storage1 = os.path.join(lab_dir, "dev1", "storage")
    with open(os.path.join(storage1, SEEDED_NAME), "wb") as f:
        f.write(os.urandom(4096))

    desktop = winlib.Desktop()
    upload = os.path.join(desktop.scratch, UPLOAD_NAME)
    with open(upload, "wb") as f:
        f.write(os.urandom(2 * 1024 * 1024 + 123))
    with open(upload, "rb") as f:
        upload_bytes = f.read()

    def operator_round(driver, page, main_window):
        # -------------------------------------------------------------- scan
        started = time.time()
        page.click("#btn-scan")
        listed = wait_until("two devices", lambda: len(page.devices()) == 2 and page.devices(), timeout=90)
        listed = listed or page.devices()
        print("     scan listed %d device(s) after %.1f s" % (len(listed), time.time() - started))
        check(sorted(d["ip"] for d in listed) == sorted(addresses),
              "the scan lists both lab devices by address: %s" % [d["ip"] for d in listed])
        check(all(d["ip"] in d["text"] for d in listed), "each item shows its address: %s" %
              [d["text"] for d in listed])
        check(wait_until("the scan log line", lambda: any("扫描完成，发现 2 台设备" in l for l in page.log())),
              "the log reports the scan's result")
        probes = [e for k in (1, 2) for e in read_events(lab_dir, k)
                  if e.get("event") == "datagram" and e.get("result") == "probe"]
        check(len(probes) >= 2, "both devices received the discovery broadcast (%d probe(s))" % len(probes))

        # -------------------------------------------------------------- pick device 1, its files
        target = addresses[0]
        page.click('#device-list .device-item[data-ip="%s"]' % target)
        files = wait_until("the file list", lambda: SEEDED_NAME in page.files() and page.files())
        check(files == [SEEDED_NAME], "choosing %s shows its files: %s" % (target, files))
        selected = [d["ip"] for d in page.devices() if d["selected"]]
        check(selected == [target], "the chosen device is marked: %s" % selected)

        # -------------------------------------------------------------- upload through the chooser
        page.click('.tab-btn[data-tab="file-transfer"]')
        rows_before = driver.execute("return document.querySelectorAll('#upload-list .upload-row').length;")
        page.click("#btn-upload-file")
        chooser = wait_until("the file chooser", lambda: find_dialog(desktop, "^选择文件$"))
        check(chooser is not None, "the upload button opens the native file chooser")
        if chooser:
            desktop.x("xdotool", "windowactivate", "--sync", chooser)
            # A leading "/" opens the chooser's location field; the rest is typed into it.
            desktop.x("xdotool", "type", "/")
            time.sleep(0.5)
            desktop.type_text(upload[1:])
            time.sleep(0.5)
            desktop.x("xdotool", "key", "Return")
        stored = os.path.join(storage1, UPLOAD_NAME)

        def stored_whole():
            if not os.path.exists(stored):
                return False
            with open(stored, "rb") as f:
                return f.read() == upload_bytes

        check(wait_until("the stored upload", stored_whole, timeout=120),
              "the device stored the uploaded file byte for byte (%d bytes)" % len(upload_bytes))
        uploads = [e for e in read_events(lab_dir, 1) if e.get("event") == "upload"]
        check([(e.get("name"), e.get("result"), e.get("size")) for e in uploads] ==
              [(UPLOAD_NAME, "stored", len(upload_bytes))], "the device logged one stored upload: %s" % uploads)
        row = wait_until("the upload's row", lambda: driver.execute(
            "const r = [...document.querySelectorAll('#upload-list .upload-row')];"
            "return r.length === 1 && r[0].classList.contains('job-done') &&"
            " [r[0].querySelector('.upload-file').textContent, r[0].querySelector('.upload-device').textContent,"
            "  r[0].querySelector('.upload-bar').value];"))
        check(rows_before == 0 and row == [UPLOAD_NAME, "→ " + target, 100],
              "the upload got one row, naming file and device, full when done (%s, %s)" % (rows_before, row))
        files = wait_until("the refreshed list", lambda: UPLOAD_NAME in page.files() and page.files())
        check(sorted(files or []) == sorted([SEEDED_NAME, UPLOAD_NAME]),
              "the file list refreshes with the upload: %s" % files)
        check(wait_until("the upload log line", lambda: any("文件上传成功" in l for l in page.log())),
              "the log reports the upload")

        # -------------------------------------------------------------- delete after confirming
        page.click('#remote-file-list .file-item[data-name="%s"] .del-btn' % UPLOAD_NAME)
        confirm = wait_until("the confirmation", lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)))
        check(confirm is not None, "deleting asks for confirmation in a native dialog")
        if confirm:
            desktop.x("xdotool", "windowactivate", "--sync", confirm)
            desktop.x("xdotool", "key", "--clearmodifiers", "Return")
        files = wait_until("the list without the upload", lambda: UPLOAD_NAME not in page.files() and
                           SEEDED_NAME in page.files() and page.files())
        check(files == [SEEDED_NAME], "after the confirmation the list refreshes without the file: %s" % files)
        check(not os.path.exists(stored) and os.path.exists(os.path.join(storage1, SEEDED_NAME)),
              "the device removed that file only")
        deletes = [e.get("line") for e in read_events(lab_dir, 1)
                   if e.get("event") == "command" and e.get("cmd") == "DELETE_FILE"]
        check(deletes == [json.dumps({"cmd": "DELETE_FILE", "name": UPLOAD_NAME}, separators=(",", ":"))],
              "the device received one DELETE_FILE for it: %s" % deletes)

        # -------------------------------------------------------------- one setting
        page.click('.settings-tab-btn[data-settings-tab="color"]')
        page.type_into("#cfg-gamma", "1.8")
        typed = driver.execute("return document.getElementById('cfg-gamma').value;")
        check(typed == "1.8", "the gamma field holds what was typed: %r" % typed)
        page.click("#cfg-gamma + .apply-btn")

        def gamma_events():
            return [e for e in read_events(lab_dir, 1) if e.get("event") == "command" and e.get("cmd") == "SET_GAMMA"]

        got = wait_until("SET_GAMMA at the device", gamma_events)
        check([e.get("line") for e in got or []] == ['{"cmd":"SET_GAMMA","gamma":1.8}'] and
              all(e.get("result") == "applied" for e in got or []),
              "the device recorded exactly {\"cmd\":\"SET_GAMMA\",\"gamma\":1.8}: %s" % got)
        others = [e for e in read_events(lab_dir, 2) if e.get("event") == "command"]
        check(others == [], "the other device received no command: %s" % others)
        check(wait_until("the setting log line", lambda: any("参数设置 [Gamma 曲线:]=1.8" in l for l in page.log())),
              "the log reports the applied setting: %s" % page.log()[-1:])
    drive_window(desktop, program, os.path.join(build, "window-test", "e2e-failure.png"), operator_round)


if not os.environ.get("VELMORA_LAB_DIR"):
    outside_lab(__file__)
inside_lab()
