#!/usr/bin/env bash
# Serves the page on this machine only: http://127.0.0.1:PORT/ (default 8619).
# The page is static; any web server can serve web/ once web/build.sh ran.
# Usage: bash web/serve.sh [PORT]
set -euo pipefail
cd "$(dirname "$0")"
# Rebuilt when missing or older than any of its sources (after a pull, an
# old module would run under the new page).
if [ ! -f dist/vesk.wasm ] || [ ! -f dist/vesk.js ] ||
   [ -n "$(find ../src ../include ../tools/vesk src build.sh -newer dist/vesk.wasm -print -quit)" ]; then
  bash build.sh
fi
port=${1:-8619}
echo "vesk page: http://127.0.0.1:$port/ (Ctrl-C stops)"
exec /usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory .
