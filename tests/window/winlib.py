# SPDX-License-Identifier: MIT
"""What the window tests share: a private network namespace with only loopback, an X server with
a window manager inside it, the console program, and small X11 inspection helpers.

Every process a window test starts runs inside the namespace, so nothing the web view might send
can leave the machine. Without root, Xvfb or openbox the tests skip (exit 77).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
TITLE = "Velmora Console"
NETNS_ENV = "VELMORA_WINDOW_NETNS"


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def require_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        skip("missing tools: " + ", ".join(missing))


def enter_private_network(script):
    """Re-runs `script` inside a fresh network namespace with only `lo` up; returns only inside.

    The namespace is removed when the inner run ends, whatever its outcome."""
    if os.environ.get(NETNS_ENV):
        return
    if os.geteuid() != 0:
        skip("needs root to create a network namespace (ip netns add)")
    require_tools("ip")
    name = "velmora-win-%d" % os.getpid()
    created = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if created.returncode != 0:
        skip("cannot create a network namespace: " + created.stderr.strip())
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        env = dict(os.environ, **{NETNS_ENV: name})
        inner = subprocess.run(["ip", "netns", "exec", name, sys.executable, script] + sys.argv[1:], env=env)
        status = inner.returncode
    finally:
        subprocess.run(["ip", "netns", "del", name])
    sys.exit(status)


def check_private_network():
    """Fails unless this process sees no interface but loopback."""
    out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    names = [line.split(":")[1].strip() for line in out.splitlines() if ":" in line]
    if names != ["lo"]:
        fail("expected only loopback in the test namespace, found %s" % names)


def build_dir():
    d = os.environ.get("VELMORA_BUILD_DIR")
    if not d:
        skip("VELMORA_BUILD_DIR is not set (run through ctest)")
    return d


def source_dir():
    return os.environ.get("VELMORA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


class Desktop:
    """Xvfb with openbox (size hints are enforced only by a window manager), and a scratch home."""

    def __init__(self, width=1600, height=1000):
        require_tools("Xvfb", "openbox", "xdotool", "wmctrl", "xprop", "xmodmap")
        self.scratch = tempfile.mkdtemp(prefix="velmora-window-")
        self.home = os.path.join(self.scratch, "home")
        os.makedirs(self.home)
        self.procs = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.close()
            skip("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.env = self.program_env()
        wm_home = os.path.join(self.scratch, "wm-home")
        os.makedirs(wm_home)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(self.env, HOME=wm_home,
                                   XDG_CACHE_HOME=os.path.join(wm_home, ".cache")),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            # A window manager that is still starting (or died) can leave wmctrl waiting for an
            # answer that never comes: each probe has its own short limit.
            try:
                probe = subprocess.run(["wmctrl", "-m"], env=self.env, capture_output=True,
                                       timeout=2)
            except subprocess.TimeoutExpired:
                continue
            if probe.returncode == 0:
                break
            time.sleep(0.1)
        else:
            self.close()
            skip("openbox did not start")

    def program_env(self, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": self.scratch,
            "DISPLAY": getattr(self, "display", ""),
            # No session bus: nothing may start daemons that outlive the test.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1"),
        }
        env.update(extra)
        return env

    def start(self, argv, **kwargs):
        kwargs.setdefault("env", self.env)
        p = subprocess.Popen(argv, **kwargs)
        self.procs.append(p)
        return p

    def x(self, *argv):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True)

    def type_text(self, text, delay_ms=20):
        """Types text into the focused window, non-ASCII characters included.

        `xdotool type` gives a character missing from the keymap a keycode only for the moment of
        its key press; a client that has not yet re-read the keymap then drops it (seen once: a
        typed "é" vanished from a path). So every such character gets a free keycode first, and
        the client is given time to learn the new map.
        """
        missing = sorted({c for c in text if ord(c) > 0x7e})
        if missing:
            table = self.x("xmodmap", "-pke").stdout.splitlines()
            free = [int(line.split()[1]) for line in table
                    if line.startswith("keycode") and line.split("=", 1)[1].strip() == ""]
            for code, char in zip(reversed(free), missing):
                self.x("xmodmap", "-e", "keycode %d = U%04X U%04X" % (code, ord(char), ord(char)))
            time.sleep(0.5)
        self.x("xdotool", "type", "--delay", str(delay_ms), text)

    def wait_for_window(self, title=TITLE, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = self.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % title)
            ids = r.stdout.split()
            if r.returncode == 0 and ids:
                return ids[0]
            time.sleep(0.2)
        return None

    def window_titles(self):
        return [line.split(None, 3)[3] if len(line.split(None, 3)) > 3 else ""
                for line in self.x("wmctrl", "-l").stdout.splitlines()]

    def screenshot(self, path):
        return self.x("import", "-window", "root", path).returncode == 0

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        for p in (getattr(self, "wm", None), getattr(self, "xvfb", None)):
            if p is not None:
                stop(p)
        shutil.rmtree(self.scratch, ignore_errors=True)


def stop(proc, timeout=5):
    """Ends a process this test started, by its id."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def wait_exit(proc, timeout):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


def files_under(root):
    found = []
    for base, _dirs, files in os.walk(root):
        for f in files:
            found.append(os.path.relpath(os.path.join(base, f), root))
    return sorted(found)
