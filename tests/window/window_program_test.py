# SPDX-License-Identifier: MIT
"""The real program under Xvfb with openbox: its identity and size limits as the window manager
sees them, the page drawn in the window, nothing written under the home directory, the exit
status when the window is closed, the page coming back after its web process dies, and the start
without a display."""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib  # noqa: E402

winlib.enter_private_network(os.path.abspath(__file__))
winlib.check_private_network()
program = os.path.join(winlib.build_dir(), "bin", "velmora-console")
if not os.path.exists(program):
    winlib.skip("velmora-console is not built")
failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)


def geometry(desktop, wid):
    out = desktop.x("xdotool", "getwindowgeometry", wid).stdout
    m = re.search(r"Geometry: (\d+)x(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def wait_geometry(desktop, wid, want, timeout=5):
    deadline = time.time() + timeout
    size = geometry(desktop, wid)
    while time.time() < deadline and size != want:
        time.sleep(0.1)
        size = geometry(desktop, wid)
    return size


def colour_share(image, region, *colours):
    """The share of pixels of the `colours` (hex, upper case) inside `region` (w, h, x, y)."""
    w, h, x, y = region
    out = subprocess.run(["convert", image, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                          "-format", "%c", "histogram:info:-"], capture_output=True, text=True).stdout
    total = 0
    match = 0
    for line in out.splitlines():
        m = re.match(r"\s*(\d+):.*#([0-9A-F]{6})", line)
        if not m:
            continue
        total += int(m.group(1))
        if m.group(2) in colours:
            match += int(m.group(1))
    return match / total if total else 0.0


def web_processes(parent):
    """The ids of the WebKit web processes started by `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in parentheses and may hold spaces; the parent's id is the second field
        # after it.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent_id = int(stat[stat.rindex(")") + 2:].split()[1])
        if parent_id == parent and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


# ---------------------------------------------------------------- without a display
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
       "DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
       "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
r = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60)
check(r.returncode != 0, "no display: non-zero exit status (%d)" % r.returncode)
check("运行 Velmora Console 失败: " in r.stderr and "显示" in r.stderr,
      "no display: diagnostic on standard error: %r" % r.stderr.strip())
r = subprocess.run([program], env=dict(env, DISPLAY=":4093"), capture_output=True, text=True, timeout=60)
check(r.returncode != 0 and ":4093" in r.stderr, "display that does not answer: %d %r" % (r.returncode, r.stderr.strip()))
r = subprocess.run([program, "--help"], env=env, capture_output=True, text=True, timeout=60)
check(r.returncode == 0 and "velmora-console" in r.stdout, "--help explains and ends with 0")
r = subprocess.run([program, "--version"], env=env, capture_output=True, text=True, timeout=60)
check(r.returncode == 0 and re.fullmatch(r"velmora-console \S+\n", r.stdout) is not None,
      "--version without a display: %d %r" % (r.returncode, r.stdout))

desktop = winlib.Desktop()
try:
    r = subprocess.run([program, "--fullscreen"], env=desktop.env, capture_output=True, text=True, timeout=60)
    check(r.returncode == 2 and "--fullscreen" in r.stderr and desktop.window_titles() == [],
          "an argument of its own is refused before any window (%d, %r)" % (r.returncode, r.stderr.strip()))

    # ------------------------------------------------------------ the window
    started = time.time()
    # The bridge's debug lines show when a page's script starts talking to the window.
    proc = desktop.start([program], env=desktop.program_env(G_MESSAGES_DEBUG="velmora-shell"),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wid = desktop.wait_for_window()
    check(wid is not None, "a window titled %r appears" % winlib.TITLE)
    if wid is None:
        print(proc.stderr.read() if proc.poll() is not None else "")
        raise SystemExit(1)
    print("window after %.1f s" % (time.time() - started))
    check(desktop.window_titles().count(winlib.TITLE) == 1, "exactly one window: %s" % desktop.window_titles())
    check(wait_geometry(desktop, wid, (1400, 900)) == (1400, 900),
          "initial inner size 1400x900: %s" % (geometry(desktop, wid),))
    hints = desktop.x("xprop", "-id", wid, "WM_NORMAL_HINTS").stdout
    check("program specified minimum size: 1200 by 800" in hints, "minimum size hint 1200x800")
    check("maximum size" not in hints, "no maximum size hint")
    wm_class = desktop.x("xprop", "-id", wid, "WM_CLASS").stdout
    check('"velmora-console"' in wm_class, "WM_CLASS names the program: %s" % wm_class.strip())
    icon = desktop.x("xprop", "-id", wid, "-notype", "_NET_WM_ICON").stdout
    check("Icon (32 x 32)" in icon, "a 32x32 window icon")
    state = desktop.x("xprop", "-id", wid, "_NET_WM_STATE").stdout
    check("FULLSCREEN" not in state and "MAXIMIZED" not in state and "ABOVE" not in state,
          "neither full screen, maximised nor on top: %s" % state.strip())
    frame = desktop.x("xprop", "-id", wid, "_NET_FRAME_EXTENTS").stdout
    check(re.search(r"= (\d+), (\d+), (\d+), (\d+)", frame) is not None and not frame.strip().endswith("0, 0, 0, 0"),
          "decorated by the window manager: %s" % frame.strip())

    # Shrinking stops at the minimum; growing has no limit.
    desktop.x("xdotool", "windowsize", wid, "800", "600")
    time.sleep(1)
    small = geometry(desktop, wid)
    check(small is not None and small[0] >= 1200 and small[1] >= 800, "shrinking stops at 1200x800: %s" % (small,))
    desktop.x("xdotool", "windowsize", wid, "1500", "960")
    check(wait_geometry(desktop, wid, (1500, 960)) == (1500, 960), "growing to 1500x960 works")
    desktop.x("xdotool", "windowsize", wid, "1400", "900")
    wait_geometry(desktop, wid, (1400, 900))

    # ------------------------------------------------------------ the page drawn in the window
    out_dir = os.path.join(winlib.build_dir(), "window-test")
    os.makedirs(out_dir, exist_ok=True)
    shot = os.path.join(out_dir, "window.png")
    pos = desktop.x("xdotool", "getwindowgeometry", wid).stdout
    m = re.search(r"Position: (\d+),(\d+)", pos)
    region = (1400, 900, int(m.group(1)), int(m.group(2))) if m else (1400, 900, 0, 0)
    share = 0.0
    deadline = time.time() + 60
    while time.time() < deadline:
        time.sleep(1)
        if desktop.screenshot(shot):
            share = colour_share(shot, region, "1A1A2E", "16213E")
            if share > 0.5:
                break
    check(share > 0.5, "the page's dark panels fill the window (%.0f%% #1a1a2e / #16213e)" % (share * 100))
    scan_button = (200, 40, region[2] + 10, region[3] + 10)
    check(colour_share(shot, scan_button, "E94560") > 0.3, "the scan button is drawn in #e94560 at the top left")
    desktop.x("import", "-window", wid, os.path.join(out_dir, "window-only.png"))
    print("screenshot: " + shot)

    # ------------------------------------------------------------ the page's process dies
    # A crashed web process would leave the window blank; the window loads the page again.
    dead = web_processes(proc.pid)
    check(len(dead) >= 1, "the page runs in a web process of its own: %s" % dead)
    for pid in dead:
        os.kill(pid, signal.SIGKILL)
    reborn = []
    deadline = time.time() + 30
    while time.time() < deadline and not reborn:
        time.sleep(0.2)
        reborn = [pid for pid in web_processes(proc.pid) if pid not in dead]
    check(reborn != [], "a new web process after the old one was killed: %s" % reborn)
    share = 0.0
    deadline = time.time() + 60
    while time.time() < deadline and share <= 0.5:
        time.sleep(1)
        if desktop.screenshot(shot):
            share = colour_share(shot, region, "1A1A2E", "16213E")
    check(share > 0.5, "the window shows the page (%.0f%% #1a1a2e / #16213e)" % (share * 100))
    check(proc.poll() is None, "the program is still running")

    # ------------------------------------------------------------ closing
    closed = desktop.x("wmctrl", "-c", winlib.TITLE)
    status = winlib.wait_exit(proc, 20)
    err = proc.stderr.read()
    check(status == 0, "closing the window ends the program with status 0 (%s)" % status)
    check("运行 Velmora Console 失败" not in err, "no failure message on close")
    check("web process crashed; loading the page again" in err, "the reload after the crash is logged")
    # GLib writes debug lines to standard output: one subscription per page that ran its script.
    subscriptions = proc.stdout.read().count("page request: subscribe")
    check(subscriptions == 2, "the reloaded page's script talks to the window again "
          "(%d subscriptions, one per page)" % subscriptions)
    leftovers = [f for f in winlib.files_under(desktop.home)]
    check(leftovers == [], "nothing written under the home directory: %s" % leftovers[:10])
    if err.strip():
        print("program stderr:\n" + err[-3000:])
finally:
    desktop.close()

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
