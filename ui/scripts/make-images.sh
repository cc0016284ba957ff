#!/usr/bin/env bash
# Draws the page's two images into src/assets/: the microphone logo and the
# payment QR code for the UPI handle in .env. Run once; the results are committed.
# Needs qrencode and ImageMagick's convert.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

upi=$(sed -n 's/^VITE_UPI_ID=//p' .env)
[ -n "$upi" ] || { echo "no VITE_UPI_ID in .env" >&2; exit 1; }

# The QR code: a UPI payment URI, error correction M, drawn with the largest
# whole number of pixels per module that fits, then padded white to 340 x 340
# (a fractional scale would give uneven modules that some phones misread).
uri="upi://pay?pa=${upi}&pn=Lumaro%20Rorev&cu=INR"
modules=$(qrencode -l M -m 2 -s 1 -o - "$uri" | convert - -format '%w' info:)
qrencode -l M -m 2 -s $((340 / modules)) -o - "$uri" |
  convert - -background white -gravity center -extent 340x340 -strip PNG8:src/assets/support.png

# The logo: a blue studio microphone on a yellow stand in a white disc.
convert -size 290x290 xc:none \
  -fill white -stroke '#e2e8f0' -strokewidth 4 -draw 'circle 145,145 145,6' \
  -stroke none -fill '#f5b301' \
  -draw 'roundrectangle 138,178 152,236 4,4' \
  -draw 'roundrectangle 100,228 190,246 9,9' \
  -fill none -stroke '#f5b301' -strokewidth 12 -draw 'arc 86,100 204,200 0,180' \
  -stroke none -fill '#2563eb' -draw 'roundrectangle 108,44 182,176 37,37' \
  -fill '#1d4ed8' -draw 'rectangle 108,108 182,122' \
  -stroke '#85a3ff' -strokewidth 4 \
  -draw 'line 124,66 166,66' -draw 'line 120,80 170,80' -draw 'line 120,94 170,94' \
  -draw 'line 120,136 170,136' -draw 'line 120,150 170,150' \
  -depth 8 -strip src/assets/mic.png
