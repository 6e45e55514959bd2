#!/usr/bin/env bash
# Builds the library for the page: WebAssembly through Debian's emscripten,
# into web/dist/. WebAssembly has no SSE2, so the portable code paths run;
# the page's test checks that they give the native library's bits.
# Usage: bash web/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v em++ >/dev/null || { echo "web/build.sh: em++ not found (apt-get install emscripten)" >&2; exit 1; }
# Debian's emscripten finds its node modules here.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
mkdir -p web/dist
sources=$(ls src/*/*.cpp | grep -v '_win32\.cpp$')
exports=_vesk_colorReplaceFBm,_vesk_palleteCreateBm,_vesk_reduceColorsBm,_vesk_dellSmallSpotsBm
exports=$exports,_vesk_filterSEP2Bm,_vesk_paletteFineBm,_vesk_reduceFineBm,_malloc,_free
# -ffp-contract=off: no fused multiply-add, the same rounding as the native
# builds. Memory may grow to 2 GB; a failed malloc returns null, which the
# library turns into a result of 0.
em++ -O3 -std=c++17 -ffp-contract=off -Wall -Iinclude -Isrc $sources \
  -sMODULARIZE=1 -sEXPORT_NAME=createVesk -sENVIRONMENT=web,worker \
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB -sABORTING_MALLOC=0 \
  -sEXPORTED_FUNCTIONS=$exports -sEXPORTED_RUNTIME_METHODS=HEAPU8 \
  -o web/dist/vesk.js
echo "web/dist/vesk.js and vesk.wasm built ($(stat -c %s web/dist/vesk.wasm) bytes of wasm)"
