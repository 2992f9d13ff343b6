# SPDX-License-Identifier: MIT
"""The window's JavaScriptCore crash, hunted: select a device, open the upload's native file
chooser, choose a large file, let its progress events stream, cancel it, over and over in the real
program under Xvfb, driven by WebKitWebDriver inside a namespace lab of two simulated devices whose
link is slowed so that an upload runs long enough. Not part of any ctest run: it takes minutes.

    sudo python3 tests/reliability/window_upload_dialog.py [--sessions S] [--cycles C] [--out DIR]
        [--idle-every N] [--stream SECONDS]

VELMORA_BUILD_DIR names the build (default build/test, AddressSanitizer and UBSan; it needs
VELMORA_WEBDRIVER). Each session is a fresh program in a fresh lab; odd sessions run with the
page's automatic refresh on, even ones with it off. Every N-th cycle waits 12 s without a page
request before it opens the chooser (WebKit drops the script context a waiting reply was made in
after 10 to 20 s). The program runs with core dumps kept (RLIMIT_CORE unlimited, working folder
DIR/session-N) and ASan set to abort. After every cycle the script checks that the program still
answers and that its output holds no sanitizer report; it prints one line per cycle and a summary,
and exits 1 if the program died or a report appeared."""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from windowhunt import end_session, report_session, run_sessions, sanitizer_lines, session_folder  # noqa: E402
import winlib  # noqa: E402
from lablib import START, Page, choose_in_dialog, log_has, wait_until  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

ROWS = """return [...document.querySelectorAll('#upload-list .upload-row')].map((r) => ({
    job: r.dataset.jobId, bar: r.querySelector('.upload-bar').value,
    ended: r.classList.contains('ended'), cancelled: r.classList.contains('job-cancelled')}));"""
BIG = 1024 * 1024 * 1024


def one_cycle(desktop, driver, page, address, path, stream_seconds):
    page.click('.tab-btn[data-tab="file-transfer"]')
    page.click('#device-list .device-item[data-ip="%s"]' % address)
    if not wait_until("the selection", lambda: driver.execute(
            "return document.querySelector('#device-list .selected')?.dataset.ip;") == address, timeout=10):
        return "the device was not selected"
    before = len(driver.execute(ROWS))
    page.click("#btn-upload-file")
    if not choose_in_dialog(desktop, ["slash"], path[1:]):
        return "no file chooser"
    if not wait_until("the new row", lambda: len(driver.execute(ROWS)) > before, timeout=15):
        return "the upload got no row"
    job = driver.execute(ROWS)[0]["job"]
    if not wait_until("progress", lambda: any(r["job"] == job and r["bar"] > 0 for r in driver.execute(ROWS)),
                      timeout=30, interval=0.1):
        return "the upload never moved"
    time.sleep(stream_seconds)
    page.click('#upload-list .upload-row[data-job-id="%s"] .upload-cancel' % job)
    if not wait_until("the cancelled row", lambda: any(
            r["job"] == job and r["cancelled"] for r in driver.execute(ROWS)), timeout=30):
        return "the upload was not cancelled"
    return None


def session(args, number):
    build = winlib.build_dir()
    program = os.path.join(build, "bin", "velmora-console")
    folder = session_folder(args.out, number)
    addresses = os.environ["VELMORA_LAB_DEVICES"].split()
    desktop = winlib.Desktop()
    # A sparse 1 GiB file: the chooser sees a large file, the disk holds nothing of it.
    path = os.path.join(desktop.scratch, "big1g.bin")
    with open(path, "wb") as f:
        f.truncate(BIG)
    # About 40 Mbit/s towards the devices: a 1 GiB upload would take minutes.
    subprocess.run(["tc", "qdisc", "add", "dev", "br0", "root", "tbf", "rate", "40mbit", "burst", "64kbit",
                    "latency", "400ms"], check=True)
    auto_refresh = number % 2 == 1
    outcome = {"cycles": 0, "problem": None}
    driver = None
    try:
        driver = Driver(desktop, program, args=["--automation"])
        driver.navigate(START)
        page = Page(driver)
        desktop.wait_for_window()
        wait_until("the page script", lambda: driver.execute("return document.title;").startswith("Velmora"))
        page.click("#btn-scan")
        if not wait_until("two devices", lambda: len(page.devices()) == 2, timeout=30):
            outcome["problem"] = "the scan did not list two devices"
            return outcome
        if auto_refresh:
            page.click("label.auto-scan-switch")
        for cycle in range(1, args.cycles + 1):
            started = time.time()
            idle = args.idle_every and cycle % args.idle_every == 0
            if idle:
                time.sleep(12)
            problem = one_cycle(desktop, driver, page, addresses[cycle % 2], path, args.stream)
            alive = driver.execute("return document.title;") is not None
            reports = sanitizer_lines(driver.log_path)
            print("session %d cycle %d: %.1f s%s%s, %s, %d report line(s); cancelled %d" % (
                number, cycle, time.time() - started, ", auto refresh" if auto_refresh else "",
                ", 12 s idle first" if idle else "", problem or "ok", len(reports),
                sum(1 for line in page.log() if "文件上传已取消" in line)), flush=True)
            outcome["cycles"] = cycle
            if problem or not alive or reports:
                outcome["problem"] = problem or ("reports: %s" % reports[:5])
                return outcome
            if log_has(page, "log-line error"):
                outcome["problem"] = "an error line in the page's log"
                return outcome
    except WebDriverError as e:
        outcome["problem"] = "WebDriver: %s" % e
    finally:
        end_session(driver, desktop, folder, outcome)
        subprocess.run(["tc", "qdisc", "del", "dev", "br0", "root"], check=False)
    return outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sessions", type=int, default=2)
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--out", default=os.path.abspath("build/window-upload-hunt"))
    parser.add_argument("--idle-every", type=int, default=10)
    parser.add_argument("--stream", type=float, default=1.5, help="seconds of progress before the cancel")
    parser.add_argument("--session", type=int, help=argparse.SUPPRESS)  # inside the lab
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    os.environ.setdefault("VELMORA_BUILD_DIR", os.path.abspath("build/test"))
    if args.session is not None:
        report_session(args.session, session(args, args.session))
    run_sessions(__file__, args.sessions, args.cycles, args.out, ["--devices", "2"],
                 ["--idle-every", str(args.idle_every), "--stream", str(args.stream)])


main()
