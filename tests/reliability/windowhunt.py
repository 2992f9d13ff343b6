# SPDX-License-Identifier: MIT
"""What the window's crash hunts share: a session's folder with core dumps kept and the sanitizers
set to abort, the end of a session (the page's log, the program's output and any core kept beside
it), and the run of sessions, each in a fresh namespace lab."""

import glob
import os
import resource
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
import winlib  # noqa: E402
from lablib import Page  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

REPORTS = ("AddressSanitizer", "runtime error", "ThreadSanitizer", "SEGV", "Segmentation fault")


def sanitizer_lines(log_path):
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip() for line in f if any(r in line for r in REPORTS)]
    except OSError:
        return []


def session_folder(out, number):
    """DIR/session-N, made the working folder: cores go to the crashing process's working folder
    under the "core" pattern. Core dumps are unlimited and ASan aborts on a report."""
    folder = os.path.join(out, "session-%d" % number)
    os.makedirs(folder, exist_ok=True)
    os.chdir(folder)
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    os.environ["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:disable_coredump=0"
    os.environ["UBSAN_OPTIONS"] = "print_stacktrace=1"
    return folder


def end_session(driver, desktop, folder, outcome):
    """Keeps the page's log and the program's output in the session's folder, ends the program and
    the desktop, and lists the cores."""
    if driver is not None:
        try:
            with open(os.path.join(folder, "page-log.txt"), "w", encoding="utf-8") as f:
                f.write("\n".join(Page(driver).log()) + "\n")
        except WebDriverError:
            pass  # the window is gone
        outcome["reports"] = sanitizer_lines(driver.log_path)
        subprocess.run(["cp", driver.log_path, os.path.join(folder, "program.log")])
        driver.quit()
    desktop.close()
    outcome["cores"] = glob.glob(os.path.join(folder, "core*"))


def report_session(number, outcome):
    """Inside the lab: prints the session's line and exits with its verdict."""
    print("session %d: %d cycle(s), problem: %s, cores: %s, report lines: %d" % (
        number, outcome["cycles"], outcome["problem"], outcome.get("cores"),
        len(outcome.get("reports", []))), flush=True)
    sys.exit(0 if outcome["problem"] is None and not outcome.get("cores") else 1)


def run_sessions(script, sessions, cycles, out, lab_args, script_args):
    """Outside the lab: runs `script` once per session in a fresh lab and exits with the tally."""
    if os.geteuid() != 0:
        winlib.skip("needs root to build the namespace lab (ip netns add)")
    lab = os.path.join(winlib.source_dir(), "tests", "support", "netns_lab.sh")
    failed = 0
    for number in range(1, sessions + 1):
        status = subprocess.run(["bash", lab, "run", *lab_args, "--", sys.executable, os.path.abspath(script),
                                 "--session", str(number), "--cycles", str(cycles), "--out", out,
                                 *script_args]).returncode
        failed += status != 0
    print("%d session(s) of %d cycle(s), %d ended badly; outputs in %s" % (sessions, cycles, failed, out))
    sys.exit(1 if failed else 0)
