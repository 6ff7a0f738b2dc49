#!/usr/bin/env bash
# Renders the PNG icons of the hicolor theme from the SVG drawings
# (rsvg-convert, Debian's librsvg2-bin). Run after changing an SVG; the PNGs
# are kept in the repository so that a build needs no renderer.
set -euo pipefail
cd "$(dirname "$0")"
for icon in opview opplay; do
    for size in 16 32 48 64 128 256; do
        mkdir -p "$size"
        rsvg-convert -w "$size" -h "$size" "$icon.svg" -o "$size/$icon.png"
    done
done
