# SPDX-License-Identifier: MIT
"""What the packages are made of, in the source and this build tree: the AppStream metainfo passes
appstreamcli validate and names screenshots the repository holds, the desktop entry passes
desktop-file-validate, and each manual page reads at 80 columns: no troff warning, no line wider
than 80 columns, EXIT STATUS and ENVIRONMENT sections, the description once, every subcommand and
option velmoractl takes, and velmora-devsim's protocol table as one entry per port.

Without man, appstreamcli or desktop-file-validate the test skips (exit 77).
"""

import os
import re
import shutil
import subprocess
import sys
import unicodedata
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debtest import check, finish, package_version, run, skip  # noqa: E402


source = os.environ["VELMORA_SOURCE_DIR"]
build = os.environ["VELMORA_BUILD_DIR"]




def columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def rendered(page):
    """The page as man shows it at 80 columns, and what troff said on the way."""
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    env.pop("MANPAGER", None)
    result = run(["man", "--no-hyphenation", "-l", page], env=dict(env, PAGER="cat"))
    return result.stdout, result.stderr.strip()


def sections(text):
    """The rendered page's sections by heading: each a list of its paragraphs' texts."""
    found, heading = {}, None
    for block in re.split(r"\n\s*\n", text):
        lines = block.split("\n")
        if lines and re.match(r"^[A-Z][A-Z ]+$", lines[0]):
            heading = lines[0]
            found[heading] = []
            lines = lines[1:]
        paragraph = " ".join(l.strip() for l in lines if l.strip())
        if heading and paragraph:
            found[heading].append(paragraph)
    return found


def help_of(*words):
    return run([os.path.join(build, "bin", "velmoractl"), *words, "--help"]).stdout


def listed_subcommands(help_text):
    block = re.search(r"\nSubcommands:\n((?:  .*\n)+)", help_text)
    return re.findall(r"^  ([a-z][a-z0-9_-]*)", block.group(1), re.M) if block else []


def check_page(name, page):
    text, warnings = rendered(page)
    check(text != "" and warnings == "", "%s(1): man renders it without a warning: %s" % (name, warnings or "(none)"))
    wide = [l for l in text.splitlines() if columns(l) > 80]
    check(not wide, "%s(1): no line wider than 80 columns (%d: %s)" % (name, len(wide), wide[:3]))
    found = sections(text)
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "SEE ALSO"):
        check(heading in found, "%s(1): has %s" % (name, heading))
    # The description once: neither the page's own words and the --help text's opening both,
    # nor any of its paragraphs twice.
    description = found.get("DESCRIPTION", [])
    twice = sorted({p[:60] for p in description if description.count(p) > 1})
    check(description and not twice, "%s(1): no paragraph of the description twice (%s)" % (name, twice))
    program = os.path.join(build, "bin", name)
    opening = run([program, "--help"]).stdout.strip().split("\n")[0] if os.path.isfile(program) else ""
    opening = re.sub(r"^\S+\s*[-:]\s*", "", opening)[:40]
    if opening and name != "velmora-console":
        said = " ".join(description).count(opening)
        check(said <= 1, "%s(1): the --help text's opening is not a second description (%d times: %s)"
              % (name, said, opening))
    return text, found


def check_velmoractl_page(text):
    """Every subcommand, nested ones too, with every option its --help lists."""
    missing = []
    for sub in listed_subcommands(help_of()):
        paths = [[sub]] + [[sub, inner] for inner in listed_subcommands(help_of(sub))]
        for path in paths:
            words = " ".join(path)
            start = re.search(r"^   %s$" % re.escape(words), text, re.M)
            if start is None:
                missing.append(words)
                continue
            following = re.search(r"^   [a-z]", text[start.end():], re.M)
            section = text[start.end():start.end() + following.start()] if following else text[start.end():]
            for option in re.findall(r"^\s+(?:-\w,)?(--[a-z][a-z0-9-]*)", help_of(*path), re.M):
                if option != "--help" and option not in section:
                    missing.append("%s %s" % (words, option))
    check(not missing, "velmoractl(1): every subcommand and option of --help (missing: %s)" % missing)
    hidden = [w for w in ("completion", "manual") if re.search(r"^   %s$" % w, text, re.M)]
    check(not hidden, "velmoractl(1): the hidden subcommands stay hidden (%s)" % hidden)


def check_devsim_page(found):
    """The protocol table: one entry per port, its text beside it."""
    description = "\n".join(found.get("DESCRIPTION", []))
    for port in (r"UDP 8888 the probe", r"TCP 8888 one JSON command line", r"TCP 8889 uploads: name line"):
        check(re.search(port.replace(" ", r"\s+"), description) is not None,
              "velmora-devsim(1): the protocol table's entry '%s'" % port)


def check_metainfo():
    path = os.path.join(source, "packaging/com.velmora.console.metainfo.xml")
    validated = run(["appstreamcli", "validate", "--no-net", "--pedantic", path])
    check(validated.returncode == 0 and "Validation was successful" in validated.stdout,
          "appstreamcli validate --pedantic: %s" % (validated.stdout + validated.stderr).strip())
    tree = ElementTree.parse(path).getroot()
    homepage = tree.findtext("url[@type='homepage']")
    control = open(os.path.join(source, "debian/control")).read()
    check(homepage and "Homepage: %s\n" % homepage in control,
          "the metainfo's homepage is debian/control's: %s" % homepage)
    images = [i.text for i in tree.iter("image")]
    prefix = "https://raw.githubusercontent.com/velmora/console/main/"
    misplaced = [i for i in images if not i.startswith(prefix) or not os.path.isfile(os.path.join(source, i[len(prefix):]))]
    check(images and not misplaced, "%d screenshots, each a file of the repository (not: %s)" % (len(images), misplaced))
    release = tree.find("releases/release")
    version = package_version()
    check(release is not None and release.get("version") == version,
          "the metainfo's newest release is the changelog's %s" % version)


def main():
    for tool in ("man", "appstreamcli", "desktop-file-validate", "dpkg-parsechangelog"):
        if shutil.which(tool) is None:
            skip("%s is not installed (make apt-deps installs it)" % tool)
    check_metainfo()
    desktop = run(["desktop-file-validate", os.path.join(source, "packaging/velmora-console.desktop")])
    said = (desktop.stdout + desktop.stderr).strip()
    check(desktop.returncode == 0 and not said, "desktop-file-validate has nothing to say: %s" % (said or "(nothing)"))

    pages = os.path.join(build, "packaging/man")
    for name in ("velmoractl", "velmora-devsim", "velmora-console"):
        page = os.path.join(pages, name + ".1")
        if name == "velmora-console" and not os.path.isfile(os.path.join(build, "bin", name)):
            continue  # a build without the window
        check(os.path.isfile(page), "%s(1) is built" % name)
        if not os.path.isfile(page):
            continue
        text, found = check_page(name, page)
        if name == "velmoractl":
            check_velmoractl_page(text)
        if name == "velmora-devsim":
            check_devsim_page(found)

    finish()


main()
