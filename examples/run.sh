#!/usr/bin/env bash
# Builds the vesk tool and runs the usual preparation for tracing on the
# example photo: smooth, reduce to 8 colours, remove specks. The results
# (the flat image and the palette of exactly its colours) go to out/.
# Usage: bash examples/run.sh [photo]
# Installs what it lacks first (as root; otherwise it prints the apt-get line).
# VESK=path/to/vesk uses that binary instead of building one; VESK_OUT=DIR
# writes there instead of out/.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/packages.sh
vesk_packages example
photo=${1:-examples/photos/coffee.png}
out=${VESK_OUT:-out}

vesk=${VESK:-}
if [ -z "$vesk" ]; then
  build=build-example  # a build of its own, so the test build's options stay as they are
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
    -DVESK_BUILD_BENCH=OFF -DVESK_BUILD_EXAMPLES=OFF >/dev/null
  if ! cmake --build "$build" --target help | grep vesk_tool >/dev/null; then
    echo "run.sh: the vesk tool needs libpng, libjpeg, libtiff, giflib, libwebp, libdeflate and nlohmann-json (as root: bash .ci/packages.sh example)" >&2
    exit 1
  fi
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vesk_tool
  vesk=$build/tools/vesk
fi

name=$(basename "${photo%.*}")
mkdir -p "$out"
"$vesk" run "$photo" "$out/$name-flat.png" smooth:100 reduce:8 despeckle:5,10 \
  --palette-out "$out/$name-palette.gpl" --verbose
echo "wrote $out/$name-flat.png and $out/$name-palette.gpl"
