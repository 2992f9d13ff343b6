#!/bin/sh
# SPDX-License-Identifier: MIT
# Renders the PNG icons from velmora-console.svg, the one drawing every icon comes from:
# velmora-console-N.png for the sizes the hicolor theme installs (the 32 px one is also the
# window icon built into the executable). The PNGs are kept in the repository so a build needs no
# SVG renderer; run this after changing the SVG and look at the result.
# ImageMagick's own SVG renderer reads the drawing at 96 dpi: 512 px wide at density 96.
set -eu
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256 512; do
  density=$(awk -v s="$size" 'BEGIN { print 96 * s / 512 }')
  /usr/bin/convert -background none -density "$density" velmora-console.svg \
    -define png:exclude-chunks=date,time -strip "PNG32:velmora-console-$size.png"
done
