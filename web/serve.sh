#!/usr/bin/env bash
# Serves the page on this machine only: http://127.0.0.1:PORT/ (default 8619).
# The page is static; any web server can serve web/ once web/build.sh ran.
# Usage: bash web/serve.sh [PORT]
set -euo pipefail
cd "$(dirname "$0")"
[ -f dist/vesk.wasm ] || bash build.sh
port=${1:-8619}
echo "vesk page: http://127.0.0.1:$port/ (Ctrl-C stops)"
exec /usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory .
