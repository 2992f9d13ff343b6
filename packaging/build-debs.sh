#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages with dpkg-buildpackage -us -uc -b from a copy of this source tree,
# made in OUT_DIR so that the build leaves the tree itself untouched; the .deb files (and the
# .buildinfo and .changes) land in OUT_DIR, with the source package (.dsc) beside them.
# `make package` and the packaging tests run it.
#   packaging/build-debs.sh OUT_DIR
# VELMORA_PACKAGE_JOBS sets the build's parallelism (default: the processors, at most 8).
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUT_DIR" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
tree="$out/velmora-console-$version"

# What a clone holds (tracked files and new ones not ignored), without build trees or
# node_modules; outside a git checkout, everything but those.
rm -rf "$tree"
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  tar -C "$src" --exclude=./build --exclude=node_modules -cf - . | tar -xf - -C "$tree"
fi

jobs=${VELMORA_PACKAGE_JOBS:-$(nproc)}
((jobs > 8 && ${VELMORA_PACKAGE_JOBS:-0} == 0)) && jobs=8
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes "$out"/*.dsc "$out"/*.tar.xz
# The source package too, from the clean tree, for whoever rebuilds it (sbuild, dpkg-buildpackage).
(cd "$out" && dpkg-source -b "$(basename "$tree")")
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)
rm -rf "$tree"
ls "$out"/*.deb
