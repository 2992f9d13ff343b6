# SPDX-License-Identifier: MIT
"""The window's Debian package, as dpkg-buildpackage made it for the packaging tests: its control
fields and contents, and the program unpacked from it (dpkg-deb -x) starting under Xvfb and
ending with status 0.

Usage: window_package_test.py DEB_DIR"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib  # noqa: E402

winlib.enter_private_network(os.path.abspath(__file__))
winlib.check_private_network()
winlib.require_tools("dpkg-deb")
debs_dir = sys.argv[1] if len(sys.argv) > 1 else ""
debs = sorted(f for f in os.listdir(debs_dir) if f.startswith("velmora-console_") and f.endswith(".deb")) \
    if os.path.isdir(debs_dir) else []
if not debs:
    winlib.skip("no velmora-console package in %r (the package_build test makes it)" % debs_dir)
failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)


scratch = tempfile.mkdtemp(prefix="velmora-deb-")
try:
    deb = os.path.join(debs_dir, debs[0])
    check(debs[0] == "velmora-console_1.1.0_amd64.deb", "file name %s" % debs[0])

    fields = {}
    for line in subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True).stdout.splitlines():
        if ":" in line and not line.startswith(" "):
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    check(fields.get("Package") == "velmora-console", "Package: %s" % fields.get("Package"))
    check(fields.get("Version") == "1.1.0", "Version: %s" % fields.get("Version"))
    check(fields.get("Maintainer", "").startswith("Velmora Team <"), "Maintainer: %s" % fields.get("Maintainer"))
    # The synopsis is English; the Chinese description is a paragraph of the extended text.
    description = subprocess.run(["dpkg-deb", "-f", deb, "Description"], capture_output=True, text=True).stdout
    check("Velmora 分布式投影融合中控台" in description, "Description: %s" % description)
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
    for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "ffmpeg", "fonts-noto-color-emoji", "fonts-noto-cjk"):
        check(needed in depends, "depends on %s" % needed)

    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True).stdout
    paths = [line.split()[-1] for line in listing.splitlines() if line.split()]
    expected = ["./usr/bin/velmora-console", "./usr/share/applications/velmora-console.desktop",
                "./usr/share/icons/hicolor/32x32/apps/velmora-console.png"]
    for path in expected:
        check(path in paths, "the package holds %s" % path)
    # The command line and the simulator have packages of their own (tests/packaging checks them).
    for other in ("./usr/bin/velmoractl", "./usr/bin/velmora-devsim"):
        check(other not in paths, "the console's package does not hold %s" % other)

    root = os.path.join(scratch, "root")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    desktop_entry = open(os.path.join(root, "usr/share/applications/velmora-console.desktop")).read()
    check("Exec=velmora-console" in desktop_entry and "Icon=velmora-console" in desktop_entry,
          "the desktop entry starts the program with its icon")

    desktop = winlib.Desktop()
    try:
        proc = desktop.start([os.path.join(root, "usr", "bin", "velmora-console")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wid = desktop.wait_for_window()
        check(wid is not None, "the unpacked program shows its window")
        time.sleep(2)
        desktop.x("wmctrl", "-c", winlib.TITLE)
        status = winlib.wait_exit(proc, 20)
        check(status == 0, "and ends with status 0 when it is closed (%s)" % status)
        if status != 0:
            print(proc.stderr.read()[-3000:])
    finally:
        desktop.close()
finally:
    subprocess.run(["rm", "-rf", scratch])

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
