# SPDX-License-Identifier: MIT
"""What the packaging tests share: checks that are counted, a clear skip, and the version the
packages carry."""

import os
import subprocess
import sys

SKIP = 77
failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def run(args, timeout=600, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


def package_version():
    """The version of the packages: debian/changelog's newest entry."""
    changelog = os.path.join(os.environ["VELMORA_SOURCE_DIR"], "debian/changelog")
    return run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"]).stdout.strip()


def finish():
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")
