#!/usr/bin/env bash
# The whole test suite: configure, build and run every tier that this
# machine can run. Usage: bash tests/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)

echo "== build ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE windows

echo "== windows tier: the 32-bit vesk.dll under wine"
tier=$(cat "$build/windows-tier.txt" 2>/dev/null || echo "skipped: not configured")
if [ "$tier" = enabled ]; then
  start=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L windows
  echo "== windows tier passed in $((SECONDS - start)) s"
else
  echo "== windows tier SKIPPED, $tier"
fi
