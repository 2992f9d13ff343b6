#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages built as `make package` builds them (dpkg-buildpackage -us -uc -b on a copy
# of the tree), into OUT_DIR for the tests that read them. Skips where the tools or the build
# dependencies debian/control names are missing.
#   package_build_test.sh OUT_DIR
set -euo pipefail
out=${1:?usage: package_build_test.sh OUT_DIR}
src=${VELMORA_SOURCE_DIR:?}

for tool in dpkg-buildpackage dh dpkg-parsechangelog git; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (make apt-deps installs it)"; exit 77; }
done
if ! missing=$(cd "$src" && dpkg-checkbuilddeps 2>&1); then
  echo "SKIP: the build dependencies are not installed: $missing"
  exit 77
fi

started=$SECONDS
"$src/packaging/build-debs.sh" "$out" >"$out.log" 2>&1 || {
  tail -60 "$out.log"
  echo "FAIL dpkg-buildpackage (the whole log: $out.log)"
  exit 1
}
echo "dpkg-buildpackage took $((SECONDS - started)) s (log: $out.log)"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
status=0
for package in velmoractl velmora-console velmora-devsim; do
  deb="$out/${package}_${version}_amd64.deb"
  if [[ -f $deb ]]; then echo "ok   $(basename "$deb")"; else echo "FAIL no $(basename "$deb")"; status=1; fi
done
exit $status
