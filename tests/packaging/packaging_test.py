# SPDX-License-Identifier: MIT
"""The Debian packages dpkg-buildpackage made, as a user and Debian's tools see them: lintian
--pedantic -I -E has nothing to say about any of them, each package holds what it should and
nothing of another's, velmoractl links no GTK or WebKitGTK, and the files are where the desktop,
man, the shells and systemd expect them.

Usage: packaging_test.py DEB_DIR   (the packages of the package_build test)
Without lintian, dpkg-deb, desktop-file-validate or appstreamcli, or without the packages, the
test skips (exit 77).
"""

import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debtest import check, finish, package_version, run, skip  # noqa: E402


ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)
PACKAGES = ("velmoractl", "velmora-console", "velmora-devsim")
# What each package alone holds; every path here is absent from the other two.
HOLDS = {
    "velmoractl": ("usr/bin/velmoractl", "usr/share/man/man1/velmoractl.1.gz",
                   "usr/lib/systemd/user/velmora-serve.service",
                   "usr/share/bash-completion/completions/velmoractl",
                   "usr/share/zsh/vendor-completions/_velmoractl",
                   "usr/share/doc/velmoractl/README.md.gz"),
    "velmora-console": ("usr/bin/velmora-console", "usr/share/man/man1/velmora-console.1.gz",
                        "usr/share/applications/velmora-console.desktop",
                        "usr/share/metainfo/com.velmora.console.metainfo.xml",
                        "usr/share/doc/velmora-console/README.md.gz"),
    "velmora-devsim": ("usr/bin/velmora-devsim", "usr/share/man/man1/velmora-devsim.1.gz"),
}
# The libraries and packages of a desktop, which the headless package must not need.
DESKTOP = re.compile(r"gtk|webkit|javascriptcore|libgdk-3|libX11|libwayland", re.I)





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


def names(field):
    """The package names of a relationship field, without versions."""
    return [d.strip().split(" ")[0] for d in field.split(",") if d.strip()]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def lint(debs):
    """Every tag lintian --pedantic -I -E shows, in one run for all the packages (most of its
    time goes into starting up)."""
    result = run(["lintian", "--pedantic", "-I", "-E", "--tag-display-limit", "0"] + debs)
    tags = []
    for line in (result.stdout + result.stderr).splitlines():
        if re.match(r"^[EWIPX]: ", line):
            tags.append(line)
        elif line.strip() and "running with root privileges" not in line:
            print("     lintian: " + line)
    return tags, result.returncode


def check_control(name, fields, version):
    check(fields.get("Package") == name, "%s: Package field %s" % (name, fields.get("Package")))
    check(fields.get("Version") == version, "%s: Version %s" % (name, fields.get("Version")))
    maintainer = fields.get("Maintainer", "")
    check(re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>", maintainer) is not None,
          "%s: Maintainer is a name and an address: %s" % (name, maintainer))
    check(fields.get("Homepage", "").startswith("https://"), "%s: Homepage %s" % (name, fields.get("Homepage")))
    description = fields.get("Description", "").split("\n")
    synopsis = description[0]
    check(synopsis.isascii() and synopsis and len(synopsis) < 80,
          "%s: synopsis in English: %s" % (name, synopsis))
    extended = "\n".join(description[1:])
    check(synopsis not in extended, "%s: the synopsis is not repeated in the description" % name)
    check(re.search(r"[\u4e00-\u9fff]", extended) is not None and " .\n" in extended,
          "%s: the extended description keeps a Chinese paragraph after the English" % name)
    depends = names(fields.get("Depends", ""))
    duplicated = sorted({d for d in depends if depends.count(d) > 1})
    check(depends and not duplicated, "%s: Depends names each package once (%s; duplicated: %s)"
          % (name, ", ".join(depends), duplicated))
    if name != "velmora-devsim":
        check("velmora-devsim" in names(fields.get("Suggests", "")),
              "%s: suggests velmora-devsim (%s)" % (name, fields.get("Suggests")))
    if name == "velmora-console":
        for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "ffmpeg", "fonts-noto-color-emoji", "fonts-noto-cjk"):
            check(needed in depends, "velmora-console: depends on %s" % needed)
        check("liblo-tools" in names(fields.get("Suggests", "")), "velmora-console: suggests liblo-tools")
        check("velmoractl" not in depends, "velmora-console: shares no file with velmoractl, so needs it not")
    if name == "velmoractl":
        desktop = [d for d in depends + names(fields.get("Recommends", "")) if DESKTOP.search(d)]
        check(not desktop, "velmoractl: depends on and recommends no GTK or WebKitGTK (%s)" % desktop)
        check("ffmpeg" in names(fields.get("Recommends", "")), "velmoractl: recommends ffmpeg, which slices")


def check_files(name, root, version):
    for path in HOLDS[name]:
        check(os.path.isfile(os.path.join(root, path)), "%s: holds /%s" % (name, path))
    for other, paths in HOLDS.items():
        if other != name:
            held = [p for p in paths if os.path.exists(os.path.join(root, p))]
            check(not held, "%s: holds nothing of %s (%s)" % (name, other, held))
    check(not os.path.exists(os.path.join(root, "usr/lib/VelmoraConsole")),
          "%s: no documentation outside /usr/share/doc (the resource folder)" % name)

    doc = os.path.join(root, "usr/share/doc", name)
    copyright_file = os.path.join(doc, "copyright")
    text = open(copyright_file).read() if os.path.isfile(copyright_file) else ""
    check(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"),
          "%s: the copyright file is machine-readable: %s" % (name, text.split("\n", 1)[0]))
    check("License: Expat" in text and "Permission is hereby granted" in text and "proprietary" not in text,
          "%s: the copyright file grants the MIT (Expat) licence" % name)
    changelog = os.path.join(doc, "changelog.gz")
    head = gzip.open(changelog, "rt").readline() if os.path.isfile(changelog) else ""
    check(head.startswith("velmora-console (%s) " % version),
          "%s: changelog.gz, its newest entry this version: %s" % (name, head.strip()))


def check_velmoractl(root, control_dir):
    program = os.path.join(root, "usr/bin/velmoractl")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", program]).stdout)
    check(needed and not [n for n in needed if DESKTOP.search(n)],
          "velmoractl: links no GTK or WebKitGTK (NEEDED: %s)" % ", ".join(needed))
    loaded = run(["ldd", program]).stdout
    desktop = [line.split()[0] for line in loaded.splitlines() if DESKTOP.search(line)]
    check("libsoup-3.0" in loaded and not desktop,
          "velmoractl: ldd finds libsoup and no GTK or WebKitGTK library (%s)" % desktop)
    # The console itself does load them: the check above would see them.
    console = run(["ldd", os.path.join(root, "..", "velmora-console", "usr/bin/velmora-console")]).stdout
    if console:
        check("libwebkit2gtk" in console, "velmora-console: ldd does find WebKitGTK, where it belongs")

    unit = os.path.join(root, "usr/lib/systemd/user/velmora-serve.service")
    text = open(unit).read() if os.path.isfile(unit) else ""
    ordering = [l for l in text.splitlines() if re.match(r"\s*(After|Wants|Requires)=", l)]
    check(not any("network" in l for l in ordering),
          "velmoractl: the user unit orders against no system network target: %s" % ordering)
    check(not re.search(r"^\s*PrivateTmp\s*=\s*(yes|true|1)", text, re.M),
          "velmoractl: the user unit keeps the user's /tmp, where posted paths point")
    postinst = os.path.join(control_dir, "postinst")
    script = open(postinst).read() if os.path.isfile(postinst) else ""
    check("--user enable" not in script, "velmoractl: installing does not enable the user unit")

    bash = os.path.join(root, "usr/share/bash-completion/completions/velmoractl")
    if os.path.isfile(bash):
        parsed = run(["bash", "-n", bash])
        check(parsed.returncode == 0 and "complete -F _velmoractl velmoractl" in open(bash).read(),
              "velmoractl: the bash completion parses and completes velmoractl %s" % parsed.stderr)
    zsh = os.path.join(root, "usr/share/zsh/vendor-completions/_velmoractl")
    if os.path.isfile(zsh):
        check(open(zsh).readline().strip() == "#compdef velmoractl", "velmoractl: the zsh completion's #compdef")

    page = os.path.join(root, "usr/share/man/man1/velmoractl.1.gz")
    if os.path.isfile(page):
        text = gzip.open(page, "rt").read()
        missing = [s for s in ("scan", "upload", "slice", "distribute", "serve", "snapshot save")
                   if '.SS "%s"\n' % s not in text]
        check(not missing, "velmoractl(1) documents every subcommand (missing: %s)" % missing)


def check_console(root):
    for size in ICON_SIZES:
        icon = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/velmora-console.png" % (size, size))
        check(os.path.isfile(icon) and png_size(icon) == (size, size),
              "velmora-console: %d px icon, %s" % (size, png_size(icon) if os.path.isfile(icon) else "missing"))
    svg = os.path.join(root, "usr/share/icons/hicolor/scalable/apps/velmora-console.svg")
    check(os.path.isfile(svg) and "<svg" in open(svg).read(), "velmora-console: scalable icon")

    desktop = os.path.join(root, "usr/share/applications/velmora-console.desktop")
    if os.path.isfile(desktop):
        validated = run(["desktop-file-validate", desktop])
        said = (validated.stdout + validated.stderr).strip()
        check(validated.returncode == 0 and not said,
              "velmora-console: desktop-file-validate has nothing to say: %s" % (said or "(nothing)"))
    metainfo = os.path.join(root, "usr/share/metainfo/com.velmora.console.metainfo.xml")
    if os.path.isfile(metainfo):
        # --no-net: the screenshots' addresses are not fetched.
        validated = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
        check(validated.returncode == 0 and "Validation was successful" in validated.stdout,
              "velmora-console: appstreamcli validate: %s" % (validated.stdout + validated.stderr).strip())
        text = open(metainfo).read()
        check("<launchable type=\"desktop-id\">velmora-console.desktop</launchable>" in text,
              "velmora-console: the metainfo launches the packaged desktop entry")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: packaging_test.py DEB_DIR")
    debs_dir = sys.argv[1]
    for tool in ("dpkg-deb", "lintian", "desktop-file-validate", "appstreamcli", "readelf", "ldd"):
        if shutil.which(tool) is None:
            skip("%s is not installed (make apt-deps installs it)" % tool)
    version = package_version()
    packages = {name: os.path.join(debs_dir, "%s_%s_amd64.deb" % (name, version)) for name in PACKAGES}
    if not all(os.path.isfile(deb) for deb in packages.values()):
        skip("the packages of package_build are not in %s" % debs_dir)
    every_deb = sorted(os.path.join(debs_dir, f) for f in os.listdir(debs_dir) if f.endswith(".deb"))

    tags, status = lint(every_deb)
    for tag in tags:
        print("     lintian: " + tag)
    check(status == 0 and not tags, "lintian --pedantic -I -E on %d packages: no tag (%d)" % (len(every_deb), len(tags)))
    # The source package: no error, warning or pedantic tag (the experimental and informational
    # ones, long lines of test data among them, are shown).
    dsc = os.path.join(debs_dir, "velmora-console_%s.dsc" % version)
    check(os.path.isfile(dsc), "the source package %s" % os.path.basename(dsc))
    if os.path.isfile(dsc):
        tags, status = lint([dsc])
        for tag in tags:
            print("     lintian: " + tag)
        serious = [t for t in tags if t[0] in "EWP"]
        check(status == 0 and not serious, "lintian --pedantic -I -E on the source package: no error, "
              "warning or pedantic tag (%d)" % len(serious))

    scratch = tempfile.mkdtemp(prefix="velmora-packaging-")
    try:
        for name, deb in packages.items():
            root = os.path.join(scratch, name)
            run(["dpkg-deb", "-x", deb, root]).check_returncode()
            run(["dpkg-deb", "-e", deb, root + ".control"]).check_returncode()
        for name, deb in packages.items():
            root = os.path.join(scratch, name)
            check_control(name, control_fields(deb), version)
            check_files(name, root, version)
        check_velmoractl(os.path.join(scratch, "velmoractl"), os.path.join(scratch, "velmoractl.control"))
        check_console(os.path.join(scratch, "velmora-console"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    finish()


main()
