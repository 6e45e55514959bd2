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
# The library's sources as CMakeLists.txt lists them, with the platform file
# of systems without GDI, and the tool's steps with the files they need: the
# page runs exactly the tool's pipeline (web/src/page.cpp).
library=$(sed -n '/^set(VESK_SOURCES$/,/)/p' CMakeLists.txt | grep -o 'src/[a-z0-9_/]*\.cpp')
[ -n "$library" ] || { echo "web/build.sh: no VESK_SOURCES list in CMakeLists.txt" >&2; exit 1; }
sources="$library src/interface/platform_posix.cpp
  tools/vesk/pipeline.cpp tools/vesk/color_count.cpp tools/vesk/steps.cpp tools/vesk/palette_file.cpp tools/vesk/swatch_file.cpp
  tools/vesk/input_file.cpp tools/vesk/options.cpp tools/vesk/batch.cpp web/src/page.cpp"
# nlohmann-json (header-only, for palettes) is seen through a folder of its
# own: the host's /usr/include would mix its C library into the WebAssembly one.
json_include=$(mktemp -d)
trap 'rm -rf "$json_include"' EXIT
ln -s /usr/include/nlohmann "$json_include/nlohmann"
[ -e "$json_include/nlohmann/json.hpp" ] ||
  { echo "web/build.sh: nlohmann/json.hpp not found (apt-get install nlohmann-json3-dev)" >&2; exit 1; }
# -ffp-contract=off: no fused multiply-add, the same rounding as the native
# builds. The tool's code reports errors as exceptions, so they are caught
# (-fexceptions). Memory may grow to 2 GB; a failed malloc returns null,
# which the library turns into a result of 0.
# shellcheck disable=SC2086  # the list is words
em++ -O3 -std=c++17 -ffp-contract=off -fexceptions -Wall -Iinclude -Isrc -Itools/vesk -Iweb/src \
  -isystem "$json_include" $sources \
  -sMODULARIZE=1 -sEXPORT_NAME=createVesk -sENVIRONMENT=web,worker \
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB -sABORTING_MALLOC=0 \
  -sEXPORTED_FUNCTIONS=_vesk_page_run,_malloc,_free \
  -sEXPORTED_RUNTIME_METHODS=HEAPU8,HEAP32,stringToUTF8,lengthBytesUTF8,UTF8ToString \
  -o web/dist/vesk.js
echo "web/dist/vesk.js and vesk.wasm built ($(stat -c %s web/dist/vesk.wasm) bytes of wasm)"
