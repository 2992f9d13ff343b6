# SPDX-License-Identifier: MIT
"""How quickly the window shows that it is busy, and how long its main loop ever stalls, while
commands wait on the network. Under Xvfb with openbox, inside a one-device namespace lab (root
needed: the scan broadcasts, and the lab keeps that broadcast inside its namespaces).

  sudo python3 bench/shell/responsiveness.py BUILD_DIR [RUNS]

BUILD_DIR needs velmora-console built with -DVELMORA_WEBDRIVER=ON (the page is loaded and its
button found through WebKitWebDriver) and velmora-devsim.

- click to busy frame: an XTest click on `btn-scan`, then the X server's copy of one pixel of the
  button is read in a tight loop until it shows the disabled colour #555 that the page gives the
  button together with "📡 扫描中...". That is the first frame of the busy state on screen. The
  scan is left to finish (1.5 s) before the next run.
- longest stall: `send_tcp_query` for LIST_FILES to a device that drips its reply one byte every
  70 ms, so the query runs into the console's 10 s deadline. Meanwhile _NET_WM_PING messages go
  to the window one after another; GTK answers each from its main loop, so the longest round
  trip is the longest time the main loop left an event waiting.
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "window"))
import winlib  # noqa: E402
import xprobe  # noqa: E402
from webdriver import Driver  # noqa: E402

DISABLED = (0x55, 0x55, 0x55)
# 153 bytes dripped 70 ms apart: longer than the console's 10 s deadline for a reply line.
SLOW_REPLY = "[]" + "\\x20" * 150 + "\\n"
DRIP_MS = 70
QUERY_DELAY_MS = 1000
QUERY_WATCH_S = 13.0


def outside_lab(build, runs):
    if os.geteuid() != 0:
        winlib.skip("needs root to build the namespace lab (ip netns add)")
    winlib.require_tools("ip", "Xvfb", "openbox", "xdotool", "wmctrl", "xprop", "WebKitWebDriver")
    for name in ("velmora-console", "velmora-devsim"):
        if not os.path.exists(os.path.join(build, "bin", name)):
            winlib.skip("%s is not built in %s" % (name, build))
    lab = os.path.join(HERE, "..", "..", "tests", "support", "netns_lab.sh")
    env = dict(os.environ, VELMORA_BUILD_DIR=os.path.abspath(build))
    status = subprocess.run(["bash", lab, "run", "--devices", "1", "--device-args", "1",
                             "--query-reply %s --query-drip %d" % (SLOW_REPLY, DRIP_MS), "--",
                             sys.executable, os.path.abspath(__file__), build, str(runs)],
                            env=env).returncode
    sys.exit(status)


def wait_for(probe, timeout):
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        if probe():
            return True
        time.sleep(0.001)
    return False


def click_to_busy_frame(xd, x, y):
    """Milliseconds from the click to the first disabled-colour frame, or None."""
    xd.move(x, y)
    time.sleep(0.5)  # the hover colour is painted before the clock starts
    start = time.perf_counter()
    xd.click()
    painted = None
    if wait_for(lambda: xd.pixel(x, y) == DISABLED, 10):
        painted = (time.perf_counter() - start) * 1000
    # The scan ends after 1.5 s and the button comes back.
    wait_for(lambda: xd.pixel(x, y) != DISABLED, 20)
    time.sleep(0.3)
    return painted


def ping_for(xd, window, seconds):
    """Round trips (ms) of back-to-back pings for `seconds`; None for one that got no answer."""
    trips = []
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        trip = xd.ping(window, 30)
        trips.append(None if trip is None else trip * 1000)
        time.sleep(0.005)
    return trips


def summary(values):
    got = [v for v in values if v is not None]
    if not got:
        return "no value"
    return "median %.1f ms, min %.1f, max %.1f, n=%d%s" % (
        statistics.median(got), min(got), max(got), len(got),
        "" if len(got) == len(values) else ", %d without answer" % (len(values) - len(got)))


def inside_lab(build, runs):
    program = os.path.join(build, "bin", "velmora-console")
    device = os.environ["VELMORA_LAB_DEVICES"].split()[0]
    desktop = winlib.Desktop()
    driver = None
    try:
        driver = Driver(desktop, program, args=["--automation"])
        driver.navigate("velmora://app/index.html")
        if not wait_for(lambda: driver.execute("return document.title;") == "Velmora Console v1.1.0", 60):
            winlib.fail("the page did not load")
        window = int(desktop.wait_for_window())
        xd = xprobe.Display(desktop.display)
        left, top = xd.origin(window)
        rect = driver.execute("const r = document.getElementById('btn-scan').getBoundingClientRect();"
                              "return [r.left, r.top, r.width, r.height];")
        # Left of the centred caption, inside the button's padding: only the background shows.
        x, y = left + int(rect[0]) + 6, top + int(rect[1] + rect[3] / 2)

        idle = ping_for(xd, window, 2)
        print("main loop, idle: ping %s" % summary(idle))

        busy = [click_to_busy_frame(xd, x, y) for _ in range(runs)]
        print("click on btn-scan to the first busy frame: %s" % summary(busy))
        print("  runs: %s" % ", ".join("-" if b is None else "%.0f" % b for b in busy))

        # The page starts the query a moment later, so that the pings are already going however
        # long the window takes to answer this WebDriver call.
        driver.execute("""
            const ip = arguments[0];
            window.__query = null;
            setTimeout(() => {
              const started = performance.now();
              window.velmora.invoke('send_tcp_query', { ip, cmdJson: '{"cmd":"LIST_FILES"}' })
                .then(() => 'answered', (e) => String(e))
                .then((outcome) => { window.__query = { outcome, ms: performance.now() - started }; });
            }, %d);
            return true;""" % QUERY_DELAY_MS, device)
        during = ping_for(xd, window, QUERY_WATCH_S)
        query = driver.execute("return window.__query;")
        print("slow query: %s" % query)
        print("main loop during the query: ping %s" % summary(during))
        longest = max((t for t in during if t is not None), default=None)
        unanswered = sum(1 for t in during if t is None)
        print("RESULT click_to_busy_median_ms=%s longest_stall_ms=%s unanswered_pings=%d" % (
            "%.0f" % statistics.median([b for b in busy if b is not None]) if any(busy) else "none",
            "%.0f" % longest if longest is not None else "none", unanswered))
        xd.close()
    finally:
        if driver is not None:
            driver.quit()
        desktop.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    build_dir = os.path.abspath(sys.argv[1])
    run_count = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    if not os.environ.get("VELMORA_LAB_DIR"):
        outside_lab(build_dir, run_count)
    inside_lab(build_dir, run_count)
