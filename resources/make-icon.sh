#!/usr/bin/env bash
# Draws the program's icon (a database cylinder) with ImageMagick and writes
# jetdb.ico (16, 24, 32, 48 and 256 pixels) and the PNGs for Linux desktops.
set -euo pipefail
cd "$(dirname "$0")"

big=$(mktemp --suffix=.png)
# The lower half of the ellipse centred at 128,$1 (radii 92, 32) as short
# lines; ImageMagick 6 closes a stroked arc or polyline with a chord.
band() {
  awk -v cy="$1" 'BEGIN { for (i = 0; i < 48; i++) {
    a = 3.14159265 * i / 48; b = 3.14159265 * (i + 1) / 48
    printf "line %.1f,%.1f %.1f,%.1f ", 128 + 92 * cos(a), cy + 32 * sin(a), 128 + 92 * cos(b), cy + 32 * sin(b) } }'
}
trap 'rm -f "$big"' EXIT

# 256 x 256: body, three bands of discs, the top face lighter than the rest.
convert -size 256x256 xc:none \
  -stroke '#0b3a66' -strokewidth 8 \
  -fill '#1f6fb8' -draw 'ellipse 128,200 92,32 0,360' \
  -stroke none -draw 'rectangle 36,56 220,200' \
  -stroke '#0b3a66' -draw 'stroke-linecap round' -draw 'line 36,56 36,200' -draw 'line 220,56 220,200' \
  -fill none -draw "$(band 104)" -draw "$(band 152)" \
  -fill '#7fb8ee' -draw 'ellipse 128,56 92,32 0,360' \
  -depth 8 "$big"

for s in 16 24 32 48 256; do
  convert "$big" -resize ${s}x${s} -depth 8 "jetdb-$s.png"
done
convert jetdb-16.png jetdb-24.png jetdb-32.png jetdb-48.png jetdb-256.png jetdb.ico
