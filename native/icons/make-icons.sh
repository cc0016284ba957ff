#!/bin/sh
# Remakes the icon set from icon.svg (needs librsvg2-bin, imagemagick, icnsutils).
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rsvg-convert -w 32 -h 32 icon.svg -o 32x32.png
rsvg-convert -w 128 -h 128 icon.svg -o 128x128.png
rsvg-convert -w 256 -h 256 icon.svg -o 128x128@2x.png
for size in 16 48 256; do rsvg-convert -w $size -h $size icon.svg -o "$tmp/$size.png"; done
convert "$tmp/16.png" 32x32.png "$tmp/48.png" "$tmp/256.png" icon.ico
png2icns icon.icns 128x128.png "$tmp/256.png" >/dev/null
# The window icon is carried in the program as raw RGBA.
convert 32x32.png -depth 8 rgba:32x32.rgba
