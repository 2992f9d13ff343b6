# SPDX-License-Identifier: MIT
"""Start-up time and memory of the console window against Debian's MiniBrowser showing the same
page, in alternating runs, under Xvfb with openbox inside a private network namespace.

  sudo python3 bench/shell/measure.py BUILD_DIR [RUNS]

Start-up: from spawning the program to the page's first call into the backend (the console's
page subscribes to its progress events as soon as its script runs). The console reports each
page request on its debug log (G_MESSAGES_DEBUG=velmora-shell); MiniBrowser loads a copy of the
page whose stand-in bridge writes a console message at the same moment
(--enable-write-console-messages-to-stdout).

Memory: proportional set size (PSS, /proc/PID/smaps_rollup) summed over the program and every
process below it (the web and network processes), 3 s after the first call.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "window"))
import winlib  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
# The page is ES modules; WebKitGTK 2.4x refuses module scripts from file:// unless file URLs may
# read other file URLs, so without the two access flags MiniBrowser shows a page whose script
# never runs and no run is counted.
MINIBROWSER_FLAGS = [
    "--enable-write-console-messages-to-stdout=true",
    "--allow-file-access-from-file-urls=true",
    "--allow-universal-access-from-file-urls=true",
]
STAND_IN = """window.velmora = {
  invoke: () => Promise.reject('no backend'),
  listen: () => { if (!window.__called) { window.__called = true; console.log('velmora-first-call'); }
                  return Promise.resolve(() => {}); },
  dialog: { open: () => Promise.resolve(null), confirm: () => Promise.resolve(false) },
};
"""


def descendants(pid):
    found = [pid]
    for p in found:
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    found.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def run_once(desktop, argv, marker, env_extra):
    env = desktop.program_env(**env_extra)
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first = {}
    event = threading.Event()

    def reader():
        for line in proc.stdout:
            if marker in line and not event.is_set():
                first["t"] = time.monotonic() - started
                event.set()
    threading.Thread(target=reader, daemon=True).start()
    if not event.wait(60):
        winlib.stop(proc)
        return None
    time.sleep(3)
    pids = descendants(proc.pid)
    memory = pss_kib(pids)
    # Both windows carry "Velmora Console" in their title (MiniBrowser shows the page's).
    desktop.x("wmctrl", "-c", winlib.TITLE)
    if winlib.wait_exit(proc, 10) is None:
        winlib.stop(proc)
    time.sleep(0.5)
    return first["t"], memory, len(pids)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    winlib.enter_private_network(os.path.abspath(__file__))
    program = os.path.join(build, "bin", "velmora-console")
    page_copy = tempfile.mkdtemp(prefix="velmora-bench-page-")
    shutil.copytree(os.path.join(HERE, "..", "..", "page"), page_copy, dirs_exist_ok=True)
    # The page's generated modules (the version, the event and settings tables) are the build's;
    # without them app.js cannot load in MiniBrowser and no run is counted.
    shutil.copytree(os.path.join(build, "generated", "page"), page_copy, dirs_exist_ok=True)
    with open(os.path.join(page_copy, "stand-in.js"), "w") as f:
        f.write(STAND_IN)
    index = os.path.join(page_copy, "index.html")
    html = open(index, encoding="utf-8").read()
    html = html.replace("<head>", '<head>\n  <script src="stand-in.js"></script>', 1)
    open(index, "w", encoding="utf-8").write(html)

    desktop = winlib.Desktop()
    results = {"velmora-console": [], "MiniBrowser": []}
    try:
        for _ in range(runs):
            r = run_once(desktop, [program], "page request:", {"G_MESSAGES_DEBUG": "velmora-shell"})
            if r:
                results["velmora-console"].append(r)
            r = run_once(desktop, [MINIBROWSER, *MINIBROWSER_FLAGS, "file://" + index],
                         "velmora-first-call", {})
            if r:
                results["MiniBrowser"].append(r)
    finally:
        desktop.close()
        shutil.rmtree(page_copy, ignore_errors=True)
    for name, rows in results.items():
        if not rows:
            print("%-16s no successful run" % name)
            continue
        times = [r[0] * 1000 for r in rows]
        mem = [r[1] / 1024 for r in rows]
        print("%-16s runs %d  first call: median %.0f ms (min %.0f, max %.0f)  "
              "PSS: median %.0f MiB (min %.0f, max %.0f) over %d processes"
              % (name, len(rows), statistics.median(times), min(times), max(times),
                 statistics.median(mem), min(mem), max(mem), rows[0][2]))


if __name__ == "__main__":
    main()
