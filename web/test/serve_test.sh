#!/usr/bin/env bash
# web/serve.sh rebuilds the module when it is missing or older than a source,
# and only then: run in a scratch tree whose build.sh only records its runs.
# Usage: bash web/test/serve_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-serve.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/web/src" "$work/src/core" "$work/include" "$work/tools/vesk"
cp "$here/serve.sh" "$work/web/"
cat > "$work/web/build.sh" <<'STUB'
cd "$(dirname "$0")" && mkdir -p dist && touch dist/vesk.js dist/vesk.wasm && echo built >> ../builds
STUB
for f in src/core/a.cpp include/vesk.h tools/vesk/pipeline.cpp web/src/page.cpp; do touch "$work/$f"; done
old() { touch -d '2001-01-01 00:00' "$@"; }
serve() {  # the server starts after the check; it is stopped at once
  timeout 1 bash "$work/web/serve.sh" 0 >/dev/null 2>&1 || true
  [ -f "$work/builds" ] && wc -l < "$work/builds" || echo 0
}
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(serve)" = 1 ] || fail "no build when web/dist is missing"
old "$work"/src/core/a.cpp "$work"/include/vesk.h "$work"/tools/vesk/pipeline.cpp "$work"/web/src/page.cpp "$work"/web/build.sh
[ "$(serve)" = 1 ] || fail "rebuilt although no source is newer"
for f in src/core/a.cpp include/vesk.h tools/vesk/pipeline.cpp web/src/page.cpp web/build.sh; do
  before=$(serve)
  touch "$work/$f"
  [ "$(serve)" = $((before + 1)) ] || fail "not rebuilt after $f changed"
  old "$work/$f"
  touch -d '2002-01-01 00:00' "$work/web/dist/vesk.wasm"
done
echo "serve test passed"
