"""The Debian packages as a user and Debian's tools see them: `cpack -G DEB` on this build tree
makes velmora-console and velmora-devsim, lintian passes both with no error and no warning, the
desktop entry passes desktop-file-validate with nothing to say, and the files are where the
desktop, man and systemd expect them.

Usage: packaging_test.py [BUILD_DIR]   (default: $VELMORA_BUILD_DIR)
Without lintian, desktop-file-validate, cpack or dpkg-deb the test skips (exit 77).
"""

import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)
PROGRAMS = {"velmora-console": ("velmora-console", "velmoractl"), "velmora-devsim": ("velmora-devsim",)}
failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)


def cpack_variable(config, name):
    match = re.search(r'^set\(%s "([^"]*)"\)' % re.escape(name), open(config).read(), re.M)
    return match.group(1) if match else None


def control_fields(deb):
    """The control file's fields; continuation lines stay in their field, one per line."""
    fields, key = {}, None
    for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def lint(debs):
    """lintian's error and warning lines by package name, and its exit status: one run for all
    the packages, since most of lintian's time goes into starting up."""
    result = run(["lintian", "--fail-on", "error,warning", "--display-level", ">=warning"] + debs)
    tags = {}
    for line in (result.stdout + result.stderr).splitlines():
        if line.strip():
            print("     lintian: " + line)
        found = re.match(r"^[EW]: ([a-z0-9.+-]+)", line)
        if found:
            tags.setdefault(found.group(1), []).append(line)
    return tags, result.returncode


def check_package(deb, name, version, root, lint_tags):
    fields = control_fields(deb)
    check(fields.get("Package") == name, "%s: Package field %s" % (name, fields.get("Package")))
    check(fields.get("Version") == version, "%s: Version %s" % (name, fields.get("Version")))
    maintainer = fields.get("Maintainer", "")
    check(re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>", maintainer) is not None,
          "%s: Maintainer is a name and an address: %s" % (name, maintainer))
    description = fields.get("Description", "").split("\n")
    synopsis = description[0]
    check(synopsis.isascii() and synopsis and len(synopsis) < 80,
          "%s: synopsis in English: %s" % (name, synopsis))
    extended = "\n".join(description[1:])
    check(synopsis not in extended, "%s: the synopsis is not repeated in the description" % name)
    check(re.search(r"[\u4e00-\u9fff]", extended) is not None and " .\n" in extended,
          "%s: the extended description keeps a Chinese paragraph after the English" % name)
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    duplicated = sorted({d for d in depends if depends.count(d) > 1})
    check(depends and not duplicated, "%s: Depends names each package once (%s; duplicated: %s)"
          % (name, ", ".join(depends), duplicated))

    tags = lint_tags.get(name, [])
    check(not tags, "%s: lintian reports no error or warning (%d tags)" % (name, len(tags)))

    run(["dpkg-deb", "-x", deb, root]).check_returncode()
    doc = os.path.join(root, "usr/share/doc", name)
    check(os.path.isfile(os.path.join(doc, "copyright")), "%s: copyright file" % name)
    if os.path.isfile(os.path.join(doc, "copyright")):
        first = open(os.path.join(doc, "copyright")).readline()
        check(first.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"),
              "%s: the copyright file is machine-readable: %s" % (name, first.strip()))
    changelog = os.path.join(doc, "changelog.gz")
    check(os.path.isfile(changelog), "%s: changelog.gz, as a native package keeps it" % name)
    if os.path.isfile(changelog):
        head = gzip.open(changelog, "rt").readline()
        check(head.startswith("velmora-console (%s) " % version),
              "%s: the changelog's newest entry is this version: %s" % (name, head.strip()))
    for program in PROGRAMS[name]:
        check(os.path.isfile(os.path.join(root, "usr/bin", program)), "%s: holds /usr/bin/%s" % (name, program))
        page = os.path.join(root, "usr/share/man/man1", program + ".1.gz")
        check(os.path.isfile(page), "%s: manual page of %s" % (name, program))
    return fields


def check_console_files(root):
    for program in PROGRAMS["velmora-devsim"]:
        check(not os.path.exists(os.path.join(root, "usr/bin", program)),
              "velmora-console: does not hold %s" % program)
    for size in ICON_SIZES:
        icon = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/velmora-console.png" % (size, size))
        check(os.path.isfile(icon) and png_size(icon) == (size, size),
              "velmora-console: %d px icon, %s" % (size, png_size(icon) if os.path.isfile(icon) else "missing"))
    svg = os.path.join(root, "usr/share/icons/hicolor/scalable/apps/velmora-console.svg")
    check(os.path.isfile(svg) and "<svg" in open(svg).read(), "velmora-console: scalable icon")

    desktop = os.path.join(root, "usr/share/applications/velmora-console.desktop")
    check(os.path.isfile(desktop), "velmora-console: desktop entry")
    if os.path.isfile(desktop):
        validated = run(["desktop-file-validate", desktop])
        said = (validated.stdout + validated.stderr).strip()
        check(validated.returncode == 0 and not said,
              "velmora-console: desktop-file-validate has nothing to say: %s" % (said or "(nothing)"))

    unit = os.path.join(root, "usr/lib/systemd/user/velmora-serve.service")
    check(os.path.isfile(unit), "velmora-console: systemd user unit")
    if os.path.isfile(unit):
        ordering = [l for l in open(unit).read().splitlines() if re.match(r"\s*(After|Wants|Requires)=", l)]
        check(not any("network" in l for l in ordering),
              "velmora-console: the user unit orders against no system network target: %s" % ordering)

    page = os.path.join(root, "usr/share/man/man1/velmoractl.1.gz")
    if os.path.isfile(page):
        text = gzip.open(page, "rt").read()
        missing = [s for s in ("scan", "upload", "slice", "distribute", "serve") if ".SS %s\n" % s not in text]
        check(not missing, "velmoractl(1) documents every subcommand (missing: %s)" % missing)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VELMORA_BUILD_DIR", "")
    for tool in ("cpack", "dpkg-deb", "lintian", "desktop-file-validate"):
        if shutil.which(tool) is None:
            skip("%s is not installed (make apt-deps installs it)" % tool)
    config = os.path.join(build, "CPackConfig.cmake")
    if not os.path.isfile(config):
        skip("the build tree %r has no CPack configuration" % build)
    version = cpack_variable(config, "CPACK_PACKAGE_VERSION")

    scratch = tempfile.mkdtemp(prefix="velmora-packaging-")
    try:
        made = run(["cpack", "-G", "DEB", "--config", config, "-B", scratch])
        debs = sorted(f for f in os.listdir(scratch) if f.endswith(".deb"))
        expected = sorted("%s_%s_amd64.deb" % (name, version) for name in PROGRAMS)
        check(made.returncode == 0 and debs == expected,
              "cpack makes %s: %s" % (expected, debs or made.stdout[-2000:] + made.stderr[-2000:]))
        packages = {name: os.path.join(scratch, "%s_%s_amd64.deb" % (name, version)) for name in PROGRAMS}
        packages = {name: deb for name, deb in packages.items() if os.path.isfile(deb)}
        if not packages:
            raise SystemExit(1)
        lint_tags, status = lint(list(packages.values()))
        check(status == 0, "lintian ends with status 0 (%d)" % status)
        for name, deb in packages.items():
            root = os.path.join(scratch, name)
            check_package(deb, name, version, root, lint_tags)
            if name == "velmora-console":
                check_console_files(root)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


main()
