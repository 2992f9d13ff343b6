# SPDX-License-Identifier: MIT
"""The window's one-off crash, tried again: a distribution cancelled while it runs, then a snapshot
imported and its apply confirmed in the native dialog, with automatic refresh on, over and over
in the real program under Xvfb, driven by WebKitWebDriver inside a namespace lab of four simulated
devices (a 2 x 2 wall). Not part of any ctest run: it takes minutes.

    sudo python3 tests/reliability/window_apply_after_cancel.py [--sessions S] [--cycles C] [--out DIR]
        [--idle SECONDS] [--no-auto-refresh]

VELMORA_BUILD_DIR names the build (default build/test; it needs VELMORA_WEBDRIVER). Each session is
a fresh program in a fresh lab running C cycles; odd cycles open the snapshot while the cancelled
distribution is still ending, even ones after its final line; --idle waits that long between the
cancel and the snapshot (over 10 s lets WebKit drop the script context a waiting reply holds), and
--no-auto-refresh leaves the page's automatic refresh off. The program runs with core dumps
kept (RLIMIT_CORE unlimited, working folder DIR/session-N, where the "core" pattern puts them)
and ASan set to abort, so a crash leaves a core and a report. After every cycle the script checks
that the program still answers and that its output holds no sanitizer report. It prints one line
per cycle and a summary, and exits 1 if the program died or a report appeared."""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from windowhunt import end_session, report_session, run_sessions, sanitizer_lines, session_folder  # noqa: E402
import winlib  # noqa: E402
from lablib import (START, Page, choose_in_dialog, find_dialog, log_has,  # noqa: E402
                    wait_until)
from webdriver import Driver, WebDriverError  # noqa: E402

STAGES = """return [...document.querySelectorAll('#wall-map .wall-stage')].map((s) => s.textContent);"""
FINAL = ("分发已取消", "分发完成", "分发失败")


def count_lines(page, text):
    return sum(1 for line in page.log() if text in line)


def confirm_native(desktop, main_window):
    """Presses Return in the native confirmation once it shows; True when it was there."""
    confirm = wait_until("the confirmation", lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)))
    if not confirm:
        return False
    for _ in range(3):
        desktop.x("xdotool", "windowactivate", "--sync", confirm)
        desktop.x("xdotool", "key", "--clearmodifiers", "Return")
        if wait_until("the confirmation to close",
                      lambda: find_dialog(desktop, "^Velmora Console$", (main_window,)) is None, timeout=5):
            break
    return True


def cancel_a_distribution(desktop, driver, page, main_window, wait_for_final):
    page.click('.tab-btn[data-tab="video-slice"]')
    finals_before = sum(count_lines(page, t) for t in FINAL)
    page.click("#btn-distribute")
    if not confirm_native(desktop, main_window):
        return "no distribution confirmation"
    running = wait_until("the job under way", lambda: any(
        s in ("切割中", "上传中") for s in driver.execute(STAGES)), timeout=120, interval=0.1)
    if not running:
        return "the distribution never ran"
    page.click("#btn-cancel-distribute")
    if wait_for_final and not wait_until("the final line", lambda: sum(
            count_lines(page, t) for t in FINAL) > finals_before, timeout=120):
        return "the cancelled distribution never ended"
    return None


def apply_the_snapshot(desktop, page, main_window, snapshot_name):
    page.click('.settings-tab-btn[data-settings-tab="snapshot"]')
    applied_before = count_lines(page, "快照应用完成") + count_lines(page, "快照应用失败")
    page.click("#btn-load-snapshot")
    if not choose_in_dialog(desktop, ["ctrl+l"], snapshot_name):
        return "no file chooser"
    if not confirm_native(desktop, main_window):
        return "no apply confirmation"
    if not wait_until("the apply result", lambda: count_lines(page, "快照应用完成") +
                      count_lines(page, "快照应用失败") > applied_before, timeout=90):
        return "the apply never ended"
    return None


def session(args, number):
    build = winlib.build_dir()
    program = os.path.join(build, "bin", "velmora-console")
    folder = session_folder(args.out, number)
    desktop = winlib.Desktop()
    clips = os.path.join(desktop.scratch, "clips")
    os.makedirs(clips)
    clip = os.path.join(clips, "long.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=duration=20:size=640x360:rate=25", "-pix_fmt", "yuv420p", "-y", clip],
                   check=True, stdin=subprocess.DEVNULL)
    data_home = desktop.program_env()["XDG_DATA_HOME"]
    snapshots = os.path.join(data_home, "com.velmora.console", "snapshots")
    outcome = {"cycles": 0, "problem": None}
    driver = None
    try:
        driver = Driver(desktop, program, args=["--automation"])
        driver.navigate(START)
        page = Page(driver)
        main_window = desktop.wait_for_window()
        wait_until("the page script", lambda: driver.execute("return document.title;").startswith("Velmora"))
        page.click("#btn-scan")
        if not wait_until("four devices", lambda: len(page.devices()) == 4, timeout=30):
            outcome["problem"] = "the scan did not list four devices"
            return outcome
        if not args.no_auto_refresh:
            page.click("label.auto-scan-switch")
        if driver.execute("return document.getElementById('chk-auto-scan').checked;") == args.no_auto_refresh:
            outcome["problem"] = "automatic refresh is not as asked"
            return outcome
        page.click('.settings-tab-btn[data-settings-tab="snapshot"]')
        page.click("#btn-save-snapshot")
        wait_until("the save line", lambda: log_has(page, "快照已保存：snapshot_"))
        saved = sorted(os.listdir(snapshots)) if os.path.isdir(snapshots) else []
        if not saved:
            outcome["problem"] = "no snapshot was saved"
            return outcome
        page.click('.tab-btn[data-tab="video-slice"]')
        page.click("#btn-select-video")
        choose_in_dialog(desktop, ["slash"], clip[1:])
        if not wait_until("the chosen video", lambda: log_has(page, "选择视频：" + clip)):
            outcome["problem"] = "the video was not chosen"
            return outcome
        for cycle in range(1, args.cycles + 1):
            started = time.time()
            problem = cancel_a_distribution(desktop, driver, page, main_window, wait_for_final=cycle % 2 == 0)
            if not problem and args.idle:
                time.sleep(args.idle)
            problem = problem or apply_the_snapshot(desktop, page, main_window, saved[0])
            alive = driver.execute("return document.title;") is not None
            reports = sanitizer_lines(driver.log_path)
            print("session %d cycle %d: %.1f s, %s, %d report line(s); cancelled %d, applied %d" % (
                number, cycle, time.time() - started, problem or "ok", len(reports),
                count_lines(page, "分发已取消"), count_lines(page, "快照应用完成")), flush=True)
            outcome["cycles"] = cycle
            if problem or not alive or reports:
                outcome["problem"] = problem or ("reports: %s" % reports[:5])
                return outcome
    except WebDriverError as e:
        outcome["problem"] = "WebDriver: %s" % e
    finally:
        end_session(driver, desktop, folder, outcome)
    return outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sessions", type=int, default=2)
    parser.add_argument("--cycles", type=int, default=5)
    parser.add_argument("--out", default=os.path.abspath("build/window-crash-repro"))
    parser.add_argument("--idle", type=float, default=0,
                        help="seconds to wait between the cancel and opening the snapshot")
    parser.add_argument("--no-auto-refresh", action="store_true")
    parser.add_argument("--session", type=int, help=argparse.SUPPRESS)  # inside the lab
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    os.environ.setdefault("VELMORA_BUILD_DIR", os.path.abspath("build/test"))
    if args.session is not None:
        report_session(args.session, session(args, args.session))
    run_sessions(__file__, args.sessions, args.cycles, args.out, ["--devices", "4", "--cols", "2"],
                 ["--idle", str(args.idle)] + ["--no-auto-refresh"] * args.no_auto_refresh)


main()
