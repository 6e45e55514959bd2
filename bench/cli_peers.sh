#!/usr/bin/env bash
# Whole-process timing of `vesk reduce --colors 8` on a 12-megapixel photo
# against two peers on the same file, in one run: pngquant without dithering
# and ImageMagick's colour reduction without dithering. Then, on a 16 MP JPEG
# of the 2 x 2 mosaic of the large example photos, `vesk reduce --colors 8`
# and `vesk smooth` against decoding that JPEG alone with djpeg: what the
# whole command costs beyond reading its input. Each command runs five
# times; the fastest wall time counts (reading, the work and writing all
# included).
# Usage: bash bench/cli_peers.sh   (peers: apt-get install pngquant imagemagick
# libjpeg-turbo-progs; they are measured only, never a dependency of vesk)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-example
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_BENCH=OFF -DVESK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vesk_tool >/dev/null
vesk=$build/tools/vesk

magick=""
for candidate in magick convert-im6.q16 convert; do
  if command -v "$candidate" >/dev/null; then magick=$candidate; break; fi
done
command -v pngquant >/dev/null || { echo "cli_peers.sh: pngquant not installed" >&2; exit 1; }
command -v djpeg >/dev/null || { echo "cli_peers.sh: djpeg (libjpeg-turbo-progs) not installed" >&2; exit 1; }
[ -n "$magick" ] || { echo "cli_peers.sh: ImageMagick not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# 12 MP from the example photo (4243 x 2828), upscaled as the benchmarks do.
"$magick" examples/photos/coffee.png -filter Triangle -resize 4243x2828! "$tmp/photo.png"

best() {  # best wall time of five runs of the command, in seconds
  local best=999999 start end t
  for _ in 1 2 3 4 5; do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    end=$EPOCHREALTIME
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
  done
  echo "$best"
}

t_vesk=$(best "$vesk" reduce --colors 8 --jobs 1 "$tmp/photo.png" "$tmp/vesk.png")
t_pngquant=$(best pngquant --nofs --force --output "$tmp/pngquant.png" 8 "$tmp/photo.png")
t_magick=$(best "$magick" "$tmp/photo.png" -colors 8 +dither "$tmp/magick.png")

colours() { "$magick" "$1" -format %k info:; }
echo "12 MP photo ($("$magick" "$tmp/photo.png" -format '%w x %h' info:)), best of 5, whole process:"
printf '  %-32s %8.3f s  %s colours\n' "vesk reduce --colors 8" "$t_vesk" "$(colours "$tmp/vesk.png")"
printf '  %-32s %8.3f s  %s colours  (%.2f x vesk)\n' "pngquant --nofs 8" "$t_pngquant" \
  "$(colours "$tmp/pngquant.png")" "$(awk -v a="$t_pngquant" -v b="$t_vesk" 'BEGIN { print a / b }')"
printf '  %-32s %8.3f s  %s colours  (%.2f x vesk)\n' "convert -colors 8 +dither" "$t_magick" \
  "$(colours "$tmp/magick.png")" "$(awk -v a="$t_magick" -v b="$t_vesk" 'BEGIN { print a / b }')"

# 16 MP: EveningGlow, OneStandsOut / FallenLeaf, Path, each 2560 x 1600.
large=examples/photos/large
"$magick" \( "$large/EveningGlow.jpg" "$large/OneStandsOut.jpg" +append \) \
  \( "$large/FallenLeaf.jpg" "$large/Path.jpg" +append \) -append -quality 92 "$tmp/mosaic.jpg"
t_djpeg=$(best djpeg -outfile /dev/null "$tmp/mosaic.jpg")
t_reduce=$(best "$vesk" reduce --colors 8 "$tmp/mosaic.jpg" "$tmp/reduce.png")
t_classic=$(best "$vesk" reduce --colors 8 --method classic "$tmp/mosaic.jpg" "$tmp/classic.png")
t_smooth=$(best "$vesk" smooth "$tmp/mosaic.jpg" "$tmp/smooth.png")
t_run=$(best "$vesk" run "$tmp/mosaic.jpg" "$tmp/run.png")
ratio() { awk -v a="$1" -v b="$t_djpeg" 'BEGIN { printf "%.2f", a / b }'; }
size() { awk -v n="$(stat -c %s "$1")" 'BEGIN { printf "%.2f MB", n / 1e6 }'; }
echo "16 MP JPEG of the large photos' mosaic ($("$magick" "$tmp/mosaic.jpg" -format '%w x %h' info:)), best of 5, whole process, $(nproc) cores:"
printf '  %-40s %8.3f s\n' "djpeg (decoding alone)" "$t_djpeg"
printf '  %-40s %8.3f s  %5s x djpeg  %s\n' "vesk reduce --colors 8" "$t_reduce" "$(ratio "$t_reduce")" "$(size "$tmp/reduce.png")"
printf '  %-40s %8.3f s  %5s x djpeg  %s\n' "vesk reduce --colors 8 --method classic" "$t_classic" "$(ratio "$t_classic")" "$(size "$tmp/classic.png")"
printf '  %-40s %8.3f s  %5s x djpeg  %s\n' "vesk smooth" "$t_smooth" "$(ratio "$t_smooth")" "$(size "$tmp/smooth.png")"
printf '  %-40s %8.3f s  %5s x djpeg  %s\n' "vesk run (default steps)" "$t_run" "$(ratio "$t_run")" \
  "$(size "$tmp/run.png")"
