# SPDX-License-Identifier: MIT
"""The packages on a clean Debian 12: a minimal bookworm root made with debootstrap from the
mirror apt is configured with (its base tarball cached under the build tree), velmoractl and
velmora-devsim installed there with apt and their dependencies (no Recommends), and in that root,
inside a network namespace of its own: `velmoractl --help`, `velmoractl serve` answering
/api/v1/health on 127.0.0.1, and `velmora-devsim --help`. Nothing installed for velmoractl is
GTK or WebKitGTK, while apt resolves velmora-console's dependencies to WebKitGTK there.

Usage: package_install_test.py DEB_DIR   (the packages of the package_build test)
Skips (exit 77), saying why, without root, debootstrap, ip or curl, without the packages, or when
the mirror cannot be reached.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debtest import check, finish, package_version, run, skip  # noqa: E402


SUITE = "bookworm"
DESKTOP = re.compile(r"gtk|webkit|javascriptcore", re.I)





def mirror():
    """The Debian mirror apt's sources name for bookworm itself (not -updates or -security)."""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            text = open(path).read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
                if SUITE in fields.get("Suites", "").split() and "main" in fields.get("Components", ""):
                    return fields.get("URIs", "").split()[0]
        else:
            for line in text.splitlines():
                found = re.match(r"^deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+%s\s+.*\bmain\b" % SUITE, line)
                if found:
                    return found.group(1)
    return None


def base_root(cache, root, url):
    """A fresh minimal root in `root`, unpacked from the cached base tarball (made first when
    there is none)."""
    tarball = os.path.join(cache, "%s-minbase.tar.gz" % SUITE)
    if not os.path.isfile(tarball):
        os.makedirs(cache, exist_ok=True)
        work = tempfile.mkdtemp(prefix="debootstrap-", dir=cache)
        try:
            started = time.time()
            made = run(["debootstrap", "--variant=minbase", "--make-tarball=" + tarball + ".part",
                        SUITE, work, url], timeout=1800)
            if made.returncode != 0:
                skip("debootstrap cannot fetch %s from %s: %s" % (SUITE, url, (made.stdout + made.stderr)[-800:]))
            os.rename(tarball + ".part", tarball)
            print("     base tarball made in %.0f s: %s" % (time.time() - started, tarball))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    started = time.time()
    made = run(["debootstrap", "--variant=minbase", "--unpack-tarball=" + tarball, SUITE, root, url], timeout=1800)
    check(made.returncode == 0, "debootstrap makes a %s root from the cached tarball (%.0f s) %s"
          % (SUITE, time.time() - started, (made.stdout + made.stderr)[-800:] if made.returncode else ""))
    return made.returncode == 0


def in_root(root, *args, timeout=900):
    return run(["chroot", root, *args], timeout=timeout,
               env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
                    "LC_ALL": "C.UTF-8", "HOME": "/root"})


def installed(root):
    listing = in_root(root, "dpkg-query", "-W", "-f", "${Package} ${Status}\n").stdout
    return {line.split()[0] for line in listing.splitlines() if line.endswith(" installed")}


def in_namespace(namespace, root, *args, **kwargs):
    """A command of the root, run inside the test's network namespace."""
    return ["ip", "netns", "exec", namespace, "chroot", root, *args]


def check_programs(root, namespace):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LC_ALL": "C.UTF-8"}
    helped = run(in_namespace(namespace, root, "velmoractl", "--help"), env=env)
    check(helped.returncode == 0 and "Usage: velmoractl" in helped.stdout,
          "velmoractl --help in the root (%d) %s" % (helped.returncode, helped.stderr[-400:]))
    helped = run(in_namespace(namespace, root, "velmora-devsim", "--help"), env=env)
    check(helped.returncode == 0 and "Usage: velmora-devsim" in helped.stdout,
          "velmora-devsim --help in the root (%d) %s" % (helped.returncode, helped.stderr[-400:]))

    port = 19870
    log = open(os.path.join(root, "tmp/serve.log"), "w+")
    server = subprocess.Popen(in_namespace(namespace, root, "velmoractl", "serve", "--http", "127.0.0.1:%d" % port),
                              stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        answer, deadline = None, time.time() + 20
        while time.time() < deadline and server.poll() is None:
            asked = run(["ip", "netns", "exec", namespace, "curl", "-s", "-m", "2",
                         "http://127.0.0.1:%d/api/v1/health" % port], timeout=10)
            if asked.returncode == 0 and asked.stdout:
                answer = asked.stdout
                break
            time.sleep(0.2)
        try:
            health = json.loads(answer) if answer else None
        except ValueError:
            health = None
        check(isinstance(health, dict) and health.get("ok") is True and health.get("version"),
              "velmoractl serve in the root answers /api/v1/health on 127.0.0.1: %s" % answer)
    finally:
        server.terminate()
        try:
            status = server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            status = server.wait()
        log.seek(0)
        said = log.read()
        log.close()
        check(status == 0, "velmoractl serve ends with status 0 on SIGTERM (%s) %s" % (status, said[-600:] if status else ""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: package_install_test.py DEB_DIR")
    debs_dir = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("debootstrap, chroot and a network namespace need root")
    for tool in ("debootstrap", "ip", "curl", "chroot", "dpkg-parsechangelog"):
        if shutil.which(tool) is None:
            skip("%s is not installed (make apt-deps installs it)" % tool)
    version = package_version()
    debs = {name: os.path.join(debs_dir, "%s_%s_amd64.deb" % (name, version))
            for name in ("velmoractl", "velmora-devsim", "velmora-console")}
    if not all(os.path.isfile(deb) for deb in debs.values()):
        skip("the packages of package_build are not in %s" % debs_dir)
    url = mirror()
    if url is None:
        skip("apt's sources name no %s mirror" % SUITE)

    cache = os.path.join(os.environ["VELMORA_BUILD_DIR"], "debootstrap")
    scratch = tempfile.mkdtemp(prefix="velmora-root-", dir=os.environ["VELMORA_BUILD_DIR"])
    root = os.path.join(scratch, "root")
    namespace = "velmora-pkg-%d" % os.getpid()
    mounted, has_namespace = False, False
    try:
        if not base_root(cache, root, url):
            raise SystemExit(1)
        base = installed(root)
        check(base and not [p for p in base if DESKTOP.search(p)], "the base root has no GTK (%d packages)" % len(base))
        run(["mount", "-t", "proc", "proc", os.path.join(root, "proc")]).check_returncode()
        mounted = True
        shutil.copy("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
        os.makedirs(os.path.join(root, "tmp/debs"), exist_ok=True)
        for deb in debs.values():
            shutil.copy(deb, os.path.join(root, "tmp/debs"))
        local = {name: "/tmp/debs/" + os.path.basename(deb) for name, deb in debs.items()}

        started = time.time()
        updated = in_root(root, "apt-get", "update", "-qq")
        if updated.returncode != 0:
            skip("apt in the root cannot reach %s: %s" % (url, updated.stderr[-600:]))
        added = in_root(root, "apt-get", "install", "-y", "-qq", "--no-install-recommends",
                        local["velmoractl"], local["velmora-devsim"], timeout=1800)
        check(added.returncode == 0, "apt installs velmoractl and velmora-devsim with their dependencies (%.0f s) %s"
              % (time.time() - started, (added.stdout + added.stderr)[-1500:] if added.returncode else ""))
        now = installed(root)
        new = sorted(now - base)
        desktop = [p for p in new if DESKTOP.search(p)]
        check({"velmoractl", "velmora-devsim"} <= now and not desktop,
              "velmoractl pulls in no GTK or WebKitGTK package (%d new: %s)" % (len(new), " ".join(new)))
        # The same look at the window's package finds WebKitGTK: it is where the desktop belongs.
        simulated = in_root(root, "apt-get", "install", "-s", "--no-install-recommends", local["velmora-console"])
        would = re.findall(r"^Inst (\S+)", simulated.stdout, re.M)
        check(simulated.returncode == 0 and "libwebkit2gtk-4.1-0" in would,
              "apt resolves velmora-console's dependencies in the root, WebKitGTK among them (%d packages)"
              % len(would))

        run(["ip", "netns", "add", namespace]).check_returncode()
        has_namespace = True
        run(["ip", "-n", namespace, "link", "set", "lo", "up"]).check_returncode()
        check_programs(root, namespace)
    finally:
        if has_namespace:
            run(["ip", "netns", "del", namespace])
        if mounted:
            run(["umount", "-l", os.path.join(root, "proc")])
        # Never into a mount that is still there.
        if not os.path.ismount(os.path.join(root, "proc")):
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print("     left %s: its /proc is still mounted" % scratch)

    finish()


main()
