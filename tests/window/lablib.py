# SPDX-License-Identifier: MIT
"""What the end-to-end window tests share: running a script inside a namespace lab of simulated
devices, polling, the devices' event logs, WebDriver element commands and native dialogs."""

import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import zlib

import winlib
from webdriver import Driver, WebDriverError

START = "velmora://app/index.html"
CHOOSER = "^选择文件$"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)
    return condition


def outside_lab(script, devices=2, extra_tools=(), cols=None, device_args=None):
    """Checks the prerequisites, then runs `script` inside a lab of `devices` simulated devices
    (device_args: {K: "velmora-devsim options"} for some of them); never returns."""
    if os.geteuid() != 0:
        winlib.skip("needs root to build the namespace lab (ip netns add)")
    winlib.require_tools("ip", "Xvfb", "openbox", "xdotool", "wmctrl", "xprop", "WebKitWebDriver",
                         *extra_tools)
    build = winlib.build_dir()
    for name in ("velmora-console", "velmora-devsim"):
        if not os.path.exists(os.path.join(build, "bin", name)):
            winlib.skip("%s is not built" % name)
    lab = os.path.join(winlib.source_dir(), "tests", "support", "netns_lab.sh")
    started = time.time()
    layout = ["--cols", str(cols)] if cols else []
    for k, args in (device_args or {}).items():
        layout += ["--device-args", str(k), args]
    status = subprocess.run(["bash", lab, "run", "--devices", str(devices), *layout, "--",
                             sys.executable, os.path.abspath(script)]).returncode
    print("lab run took %.1f s, status %d" % (time.time() - started, status))
    sys.exit(status)


def wait_until(what, probe, timeout=60, interval=0.25):
    """Polls `probe` until it returns something truthy; returns that or the last value."""
    deadline = time.time() + timeout
    value = None
    while time.time() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(interval)
    print("     (gave up waiting for %s after %d s: %r)" % (what, timeout, value))
    return value


def read_events(lab_dir, k):
    path = os.path.join(lab_dir, "dev%d" % k, "events.jsonl")
    if not os.path.exists(path):
        return []
    events = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            if line:
                try:
                    events.append(json.loads(line))
                except ValueError:
                    pass  # a line still being written
    return events


class Page:
    """WebDriver element commands on top of the minimal client."""

    def __init__(self, driver):
        self.d = driver

    def find(self, css):
        value = self.d._call("POST", self.d._path("/element"), {"using": "css selector", "value": css})
        return value[ELEMENT]

    def click(self, css):
        self.d._call("POST", self.d._path("/element/%s/click" % self.find(css)), {})

    def type_into(self, css, text):
        eid = self.find(css)
        self.d._call("POST", self.d._path("/element/%s/clear" % eid), {})
        self.d._call("POST", self.d._path("/element/%s/value" % eid), {"text": text})

    def devices(self):
        return self.d.execute("""return [...document.querySelectorAll('#device-list .device-item')]
            .map((li) => ({ ip: li.dataset.ip, text: li.textContent,
                            selected: li.classList.contains('selected') }));""")

    def files(self):
        return self.d.execute("""return [...document.querySelectorAll('#remote-file-list .file-item')]
            .map((li) => li.dataset.name);""")

    def log(self):
        return self.d.execute("""return [...document.querySelectorAll('#log-content .log-line')]
            .map((l) => l.className + ' ' + l.textContent);""")


def find_dialog(desktop, name, exclude=()):
    r = desktop.x("xdotool", "search", "--onlyvisible", "--name", name)
    found = [w for w in r.stdout.split() if w not in exclude]
    return found[0] if found else None


def enter_console_namespace_checked(count):
    """Fails unless this runs in the lab's console namespace with `count` devices; returns their
    addresses."""
    addresses = os.environ.get("VELMORA_LAB_DEVICES", "").split()
    here = subprocess.run(["ip", "netns", "identify"], capture_output=True, text=True).stdout.split()
    if here != [os.environ.get("VELMORA_LAB_CONSOLE_NS")]:
        winlib.fail("not inside the lab's console namespace: %s" % here)
    links = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True).stdout
    for line in links.splitlines():
        address = line.split()[3]
        if not (address.startswith("127.") or address.startswith("10.77.")):
            winlib.fail("an interface outside the lab's ranges is visible here: %s" % line)
    if len(addresses) != count:
        winlib.fail("the lab should have %d devices: %s" % (count, addresses))
    return addresses


def device_state(address):
    """The simulated device's whole state (its DEVSIM_STATE answer)."""
    with socket.create_connection((address, 8888), timeout=5) as s:
        s.sendall(b'{"cmd":"DEVSIM_STATE"}\n')
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data.decode())


def print_tail(path, lines):
    """The last lines of the program's output, for a failure's report."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            tail = f.read().splitlines()[-lines:]
    except OSError:
        return
    print("     program output (last %d lines):" % len(tail))
    for line in tail:
        print("       " + line)


def drive_window(desktop, program, failure_shot, body):
    """Starts the program under WebKitWebDriver on `desktop`, loads the page and runs
    body(driver, page, main_window); then checks that the log shows no error, saves a screenshot
    when a check failed, ends the session and the desktop, and exits with the checks' outcome."""
    driver = None
    page = None
    try:
        driver = Driver(desktop, program, args=["--automation"])
        driver.navigate(START)
        page = Page(driver)
        main_window = desktop.wait_for_window()
        check(main_window is not None, "the program started by WebKitWebDriver shows its window")
        check(wait_until("the page script", lambda: driver.execute("return document.title;") ==
                         "Velmora Console v1.1.0"), "the page loaded in the window")
        body(driver, page, main_window)
        errors = [line for line in page.log() if line.startswith("log-line error")]
        check(errors == [], "the log shows no error: %s" % errors)
    except WebDriverError as e:
        check(False, "WebDriver: %s" % e)
    finally:
        if failures:
            os.makedirs(os.path.dirname(failure_shot), exist_ok=True)
            if desktop.screenshot(failure_shot):
                print("     screenshot of the failure: %s" % failure_shot)
            if page is not None:
                try:
                    print("     page log: %s" % page.log())
                except Exception:  # the session may be gone
                    pass
            if driver is not None:
                print_tail(driver.log_path, 40)
        if driver is not None:
            driver.quit()
        desktop.close()

    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")
    sys.exit(0)


def screenshot_ppm(desktop, window):
    """The window's content as (width, height, rgb bytes), or None."""
    data = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=desktop.env,
                          capture_output=True).stdout
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    if header is None:
        return None
    return int(header.group(1)), int(header.group(2)), data[header.end():]


def write_png(path, shot):
    """Saves a screenshot for a person to look at."""
    width, height, rgb = shot
    rows = b"".join(b"\x00" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pixel(shot, x, y):
    if shot is None:
        return None
    width, height, rgb = shot
    if not (0 <= x < width and 0 <= y < height) or len(rgb) < width * height * 3:
        return None
    i = (y * width + x) * 3
    return tuple(rgb[i:i + 3])


def choose_in_dialog(desktop, keys_before_text, text):
    """Types `text` into the native file chooser once it shows, then Return."""
    chooser = wait_until("the file chooser", lambda: find_dialog(desktop, CHOOSER))
    if not chooser:
        return False
    desktop.x("xdotool", "windowactivate", "--sync", chooser)
    for key in keys_before_text:
        desktop.x("xdotool", "key", "--clearmodifiers", key)
        time.sleep(0.5)
    desktop.type_text(text)
    time.sleep(0.5)
    desktop.x("xdotool", "key", "Return")
    return True


def log_has(page, text):
    return any(text in line for line in page.log())


def make_clip(folder):
    os.makedirs(folder, exist_ok=True)
    clip = os.path.join(folder, "show.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=duration=1:size=320x180:rate=10", "-pix_fmt", "yuv420p", "-y", clip],
                   check=True, stdin=subprocess.DEVNULL)
    return clip


class LabWindow:
    """What a window test inside a lab starts from: the lab's folder and device addresses, the
    program, a desktop with a tiny generated clip, and the folder for screenshots."""

    def __init__(self, devices):
        self.lab_dir = os.environ["VELMORA_LAB_DIR"]
        build = winlib.build_dir()
        self.program = os.path.join(build, "bin", "velmora-console")
        self.addresses = enter_console_namespace_checked(devices)
        self.shots_dir = os.path.join(build, "window-test")
        self.desktop = winlib.Desktop()
        self.clip = make_clip(os.path.join(self.desktop.scratch, "clips"))

    def run(self, failure_shot_name, jobs):
        """Drives the window through jobs(driver, page, main_window); never returns."""
        drive_window(self.desktop, self.program, os.path.join(self.shots_dir, failure_shot_name), jobs)
