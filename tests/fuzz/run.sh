#!/usr/bin/env bash
# Bounded fuzzing: builds the libFuzzer targets with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a fixed time on its seed
# corpus from the repository. New inputs go to the build directory, never into
# the repository; a crash fails the run and leaves its input in the build
# directory (copy it to corpus/<family>/ to keep it as a regression input).
#
# Usage: bash tests/fuzz/run.sh [build-dir] [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-fuzz}
seconds=${2:-60}
shift $(( $# > 2 ? 2 : $# ))
jobs=$(nproc 2>/dev/null || echo 2)

cxx=$(command -v clang++ || command -v clang++-14 || true)
cc=$(command -v clang || command -v clang-14 || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzzing skipped: clang not found"
  exit 0
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DVESK_FUZZ=ON -DVESK_SANITIZE=address,undefined \
  -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF -DVESK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
summary=()
status=0
for family in "${targets[@]}"; do
  program="$build/tests/fuzz/fuzz_$family"
  if [ ! -x "$program" ]; then
    echo "== fuzz_$family skipped: not built (the image target needs the tool)"
    summary+=("$(printf '%-10s skipped (not built)' "$family")")
    continue
  fi
  seeds="tests/fuzz/corpus/$family"
  work="$build/fuzz-work/$family"
  mkdir -p "$work/corpus" "$work/artifacts" "$seeds"
  echo "== fuzz_$family for ${seconds}s"
  log="$work/log.txt"
  if "$program" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2560 \
       -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
       "$work/corpus" "$seeds" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 60 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  seedCount=$(find "$seeds" -type f | wc -l)
  found=$(find "$work/corpus" -type f | wc -l)
  summary+=("$(printf '%-10s %-7s %10s executions  %5s seed inputs  %5s new inputs' \
    "$family" "$result" "${runs:-?}" "$seedCount" "$found")")
done
echo "== fuzzing summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $status
