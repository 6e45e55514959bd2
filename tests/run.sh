#!/usr/bin/env bash
# The whole test suite: configure, build and run every tier that this
# machine can run. Usage: bash tests/run.sh [build-dir]
# VESK_FUZZ_SECONDS sets the fuzzing time per target (default 60; 0 skips).
# Installs the packages it lacks first (as root; otherwise it prints the
# apt-get line); the Windows tier's are optional (bash .ci/packages.sh windows).
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/packages.sh
vesk_packages example test
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
timings=()
began=$SECONDS
lap() { timings+=("$(printf '%-34s %4ds' "$1" $((SECONDS - began)))"); began=$SECONDS; }

echo "== build ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -E '^Faults\.' -LE 'windows|python'

lap "build and unit tests"

echo "== windows tier: the 32-bit vesk.dll under wine"
tier=$(cat "$build/windows-tier.txt" 2>/dev/null || echo "skipped: not configured")
if [ "$tier" = enabled ]; then
  start=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L windows
  echo "== windows tier passed in $((SECONDS - start)) s"
else
  echo "== windows tier SKIPPED, $tier"
  echo "   (as root, bash .ci/packages.sh windows installs its tools)"
fi
lap "windows tier"

echo "== python tier: the vesk package (pytest, Dask)"
tier=$(cat "$build/python-tier.txt" 2>/dev/null || echo "skipped: not configured")
if [ "$tier" = enabled ]; then
  ctest --test-dir "$build" --output-on-failure -L python
else
  echo "== python tier SKIPPED, $tier"
  echo "   (as root, bash .ci/packages.sh python installs its packages)"
fi
lap "python tier"

echo "== web tier: the page in Chromium"
missing=$(vesk_missing_packages web | tr '\n' ' ')
# Playwright needs node 20 or later and npm; Debian 12's own node is 18.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
[ "$node_major" -ge 20 ] || missing+="node>=20 (found: $(node --version 2>/dev/null || echo none)) "
command -v npm >/dev/null || missing+="npm "
if [ -z "$missing" ] && [ -x "$build/web/vesk_web_native" ]; then
  start=$SECONDS
  bash web/build.sh
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
  VESK_WEB_NATIVE="$PWD/$build/web/vesk_web_native" VESK_TOOL="$PWD/$build/tools/vesk" \
  VESK_WEB_OUTPUT="$PWD/$build/web/test-output" \
    node --test web/test/
  echo "== web tier passed in $((SECONDS - start)) s"
else
  echo "== web tier SKIPPED, missing: ${missing:-the native checker (build with tests and the tool)}"
  echo "   (as root, bash .ci/packages.sh web installs its tools)"
fi
lap "web tier"

echo "== allocation faults"
"$build/tests/vesk_tests" --gtest_filter='Faults.*' --gtest_brief=1

lap "allocation faults"

# The same suite again under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer. Any finding fails; nothing is suppressed.
echo "== sanitizers: address, leak, undefined ($build-asan)"
cmake -S . -B "$build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_SANITIZE=address,undefined,float-cast-overflow -DVESK_BUILD_BENCH=OFF \
  -DVESK_WINDOWS_TIER=OFF
cmake --build "$build-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build-asan" --output-on-failure -j "$jobs"

lap "address, leak, undefined sanitizers"

# The concurrent calls and spot removal (whose absorption runs on threads)
# under ThreadSanitizer, in a build of their own.
echo "== sanitizer: thread ($build-tsan)"
cmake -S . -B "$build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_SANITIZE=thread -DVESK_BUILD_BENCH=OFF -DVESK_BUILD_EXAMPLES=OFF \
  -DVESK_WINDOWS_TIER=OFF
cmake --build "$build-tsan" -j "$jobs" --target vesk_tests
TSAN_OPTIONS=halt_on_error=1 "$build-tsan/tests/vesk_tests" --gtest_filter='Threads.*:Spots.*' --gtest_brief=1

lap "thread sanitizer"

echo "== fuzzing ($build-fuzz)"
fuzzSeconds=${VESK_FUZZ_SECONDS:-60}
if [ "$fuzzSeconds" -gt 0 ]; then
  bash tests/fuzz/run.sh "$build-fuzz" "$fuzzSeconds"
else
  echo "skipped (VESK_FUZZ_SECONDS=0)"
fi
lap "fuzzing"

echo "== time per tier"
printf '%s\n' "${timings[@]}"
