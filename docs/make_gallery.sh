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
ls -l "$g"
