#!/usr/bin/env bash
# Makes the README gallery under docs/gallery/: the example photo at half
# size and what each vesk command makes of it. Every image is the output of
# the command itself, run on the half-size photo.
# Usage: bash docs/make_gallery.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-example
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_BENCH=OFF -DVESK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vesk_tool vesk_gallery_images
vesk=$build/tools/vesk
helper=$build/tools/vesk_gallery_images
g=docs/gallery
mkdir -p "$g"

"$helper" shrink examples/photos/coffee.png "$g/photo.png" 2
"$vesk" reduce "$g/photo.png" "$g/reduce.png" --colors 8
"$vesk" palette "$g/photo.png" --colors 8 -o "$g/palette.gpl"
"$helper" swatches "$g/palette.gpl" "$g/palette.png" 24
"$vesk" replace "$g/photo.png" "$g/replace.png" --palette "$g/coffee.hex"
"$vesk" despeckle "$g/reduce.png" "$g/despeckle.png"
"$vesk" smooth "$g/photo.png" "$g/smooth.png"
"$vesk" run "$g/photo.png" "$g/run.png" smooth:100 reduce:8 despeckle:5,10

# The methods row: a real photo at its own size reduced to 8 colours by the
# classic method, the fine method and libimagequant (pngquant at its
# default speed 4, no dithering), all shown at a quarter of the size.
if command -v pngquant >/dev/null; then
  moss=examples/photos/large/OneStandsOut.jpg
  work=$(mktemp -d)
  "$vesk" reduce "$moss" "$work/classic.png" --colors 8 --method classic 2>/dev/null
  "$vesk" reduce "$moss" "$work/fine.png" --colors 8
  "$helper" shrink "$moss" "$work/photo.png" 1  # PNG for pngquant
  pngquant --speed 4 --nofs --force --output "$work/liq.png" 8 "$work/photo.png"
  "$helper" shrink "$moss" "$g/methods-photo.png" 4
  for m in classic fine liq; do "$helper" shrink "$work/$m.png" "$g/methods-$m.png" 4; done
  rm -rf "$work"
fi

# The trace row: a real photo at its own size, its flat raster and the SVG
# drawn back, all shown at a quarter of the size.
if "$vesk" trace --help >/dev/null 2>&1 && command -v rsvg-convert >/dev/null; then
  big=examples/photos/large/EveningGlow.jpg
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  "$vesk" run "$big" "$tmp/flat.png"
  "$vesk" trace --flat "$tmp/flat.png" "$tmp/flat.svg"
  "$helper" shrink "$big" "$g/trace-photo.png" 4
  "$helper" shrink "$tmp/flat.png" "$g/trace-flat.png" 4
  rsvg-convert -w 640 -h 400 -o "$g/trace-svg.png" "$tmp/flat.svg"
fi
ls -l "$g"
