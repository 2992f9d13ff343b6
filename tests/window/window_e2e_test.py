"""The console end to end: the real window, driven by WebKitWebDriver, inside a namespace lab with
two simulated devices. An operator's round: scan, pick a device and see its files, upload a file
through the native file chooser, delete it after the native confirmation, and apply one setting.

Outside the lab the script checks what it needs and re-runs itself through `netns_lab.sh run`, so
the window, its WebDriver service and every broadcast stay in the lab's console namespace."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

START = "velmora://app/index.html"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
UPLOAD_NAME = "e2e-clip.bin"
SEEDED_NAME = "already-there.mp4"
failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)
    return condition


def outside_lab():
    """Checks the prerequisites, then runs this script inside a two-device lab; never returns."""
    if os.geteuid() != 0:
        winlib.skip("needs root to build the namespace lab (ip netns add)")
    winlib.require_tools("ip", "Xvfb", "openbox", "xdotool", "wmctrl", "xprop", "WebKitWebDriver")
    build = winlib.build_dir()
    for name in ("velmora-console", "velmora-devsim"):
        if not os.path.exists(os.path.join(build, "bin", name)):
            winlib.skip("%s is not built" % name)
    lab = os.path.join(winlib.source_dir(), "tests", "support", "netns_lab.sh")
    started = time.time()
    status = subprocess.run(["bash", lab, "run", "--devices", "2", "--", sys.executable,
                             os.path.abspath(__file__)]).returncode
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


def inside_lab():
    lab_dir = os.environ["VELMORA_LAB_DIR"]
    addresses = os.environ.get("VELMORA_LAB_DEVICES", "").split()
    build = winlib.build_dir()
    program = os.path.join(build, "bin", "velmora-console")

    # Everything below runs in the lab's console namespace: its only ways out are the lab bridge
    # and loopback, so the scan's broadcast reaches the two simulated devices and nothing else.
    here = subprocess.run(["ip", "netns", "identify"], capture_output=True, text=True).stdout.split()
    if here != [os.environ.get("VELMORA_LAB_CONSOLE_NS")]:
        winlib.fail("not inside the lab's console namespace: %s" % here)
    links = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True).stdout
    for line in links.splitlines():
        address = line.split()[3]
        if not (address.startswith("127.") or address.startswith("10.77.")):
            winlib.fail("an interface outside the lab's ranges is visible here: %s" % line)
    if len(addresses) != 2:
        winlib.fail("the lab should have two devices: %s" % addresses)

    storage1 = os.path.join(lab_dir, "dev1", "storage")
    with open(os.path.join(storage1, SEEDED_NAME), "wb") as f:
        f.write(os.urandom(4096))

    desktop = winlib.Desktop()
    upload = os.path.join(desktop.scratch, UPLOAD_NAME)
    with open(upload, "wb") as f:
        f.write(os.urandom(2 * 1024 * 1024 + 123))
    with open(upload, "rb") as f:
        upload_bytes = f.read()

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
        hidden_before = driver.execute("return document.getElementById('upload-progress-bar').hidden;")
        page.click("#btn-upload-file")
        chooser = wait_until("the file chooser", lambda: find_dialog(desktop, "^选择文件$"))
        check(chooser is not None, "the upload button opens the native file chooser")
        if chooser:
            desktop.x("xdotool", "windowactivate", "--sync", chooser)
            # A leading "/" opens the chooser's location field; the rest is typed into it.
            desktop.x("xdotool", "type", "/")
            time.sleep(0.5)
            desktop.x("xdotool", "type", "--delay", "20", upload[1:])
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
        bar = wait_until("the progress bar", lambda: driver.execute(
            "const b = document.getElementById('upload-progress-bar');"
            "return !b.hidden && b.value === 100 && b.value;"))
        check(hidden_before is True and bar == 100, "the upload bar became visible and full (%s, %s)" %
              (hidden_before, bar))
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
        errors = [l for l in page.log() if l.startswith("log-line error")]
        check(errors == [], "the log shows no error: %s" % errors)
    except WebDriverError as e:
        check(False, "WebDriver: %s" % e)
    finally:
        if failures:
            shot = os.path.join(build, "window-test", "e2e-failure.png")
            os.makedirs(os.path.dirname(shot), exist_ok=True)
            if desktop.screenshot(shot):
                print("     screenshot of the failure: %s" % shot)
            if page is not None:
                try:
                    print("     page log: %s" % page.log())
                except Exception:  # the session may be gone
                    pass
        if driver is not None:
            driver.quit()
        desktop.close()

    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if not os.environ.get("VELMORA_LAB_DIR"):
    outside_lab()
inside_lab()
