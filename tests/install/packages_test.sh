#!/usr/bin/env bash
# The package check of .ci/packages.sh on a machine that lacks packages:
# dpkg-query, dpkg, apt-get and id are stand-ins that report the packages of
# $MISSING as not installed, log what would run, and play root or not.
# Usage: bash packages_test.sh SOURCE_DIR
set -u
source_dir=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
failures=0

cat > "$fake/dpkg-query" <<'FAKE'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE
for p in $MISSING; do [ "$p" = "$3" ] && { echo "unknown ok not-installed"; exit 0; }; done
echo "install ok installed"
FAKE
cat > "$fake/dpkg" <<'FAKE'
#!/bin/sh
echo "dpkg $*" >> "$LOG"
[ "$1" = --print-foreign-architectures ] && [ -n "${FOREIGN:-}" ] && echo "$FOREIGN"
exit 0
FAKE
cat > "$fake/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >> "$LOG"
[ "$1" = install ] && [ -n "${APT_FAILS:-}" ] && exit 100
exit 0
FAKE
cat > "$fake/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
chmod +x "$fake"/*

# check NAME WANTED_STATUS WANTED_LOG WANTED_STDERR -- TIER...: runs the check
# with the stand-ins and the environment already set for it.
check() {
  local name=$1 status=$2 log=$3 message=$4
  shift 5
  : > "$fake/log"
  local got
  got=$(cd "$source_dir" && LOG=$fake/log PATH="$fake:$PATH" \
        bash -c 'source .ci/packages.sh && vesk_packages "$@"' check "$@" 2>&1 >/dev/null)
  local rc=$?
  local ran
  ran=$(grep -v -- --print-foreign "$fake/log" | tr '\n' ';')
  if [ "$rc" != "$status" ] || [ "$ran" != "$log" ] || [[ $got != *"$message"* ]]; then
    echo "FAIL: $name"
    echo "  status $rc (wanted $status)"
    echo "  ran:    $ran"
    echo "  wanted: $log"
    echo "  said:   $got"
    [ -n "$message" ] && echo "  wanted to say: $message"
    failures=$((failures + 1))
  fi
}

export FAKE_UID=0 MISSING="" FOREIGN=""
check "nothing missing: nothing runs" 0 "" "" -- example test windows
MISSING="libpng-dev cmake"
check "root: update, then install what is missing" 0 \
  "apt-get update;apt-get install -y -q cmake libpng-dev;" "" -- example test
MISSING="libpng-dev cmake wine32:i386 help2man"
check "root, windows tier: i386 first, wine without recommends" 0 \
  "dpkg --add-architecture i386;apt-get update;apt-get install -y -q cmake help2man libpng-dev;apt-get install -y -q --no-install-recommends wine32:i386;" \
  "" -- example test windows
FOREIGN=i386
check "root, i386 known already" 0 \
  "apt-get update;apt-get install -y -q --no-install-recommends wine32:i386;" "" -- windows
FOREIGN=""
check "only the tiers asked for" 0 "apt-get update;apt-get install -y -q cmake libpng-dev;" "" -- example
APT_FAILS=1 check "root, apt-get fails" 1 "apt-get update;apt-get install -y -q cmake libpng-dev;" \
  "apt-get failed" -- example
FAKE_UID=1000
check "not root: the one command, nothing run" 1 "" \
  "apt-get update && apt-get install -y -q cmake libpng-dev" -- example
check "unknown tier" 2 "" "unknown package tier 'nonesuch'" -- example nonesuch

# The quick start's first command stops at the check and builds nothing.
: > "$fake/log"
said=$(cd "$source_dir" && LOG=$fake/log PATH="$fake:$PATH" bash examples/run.sh 2>&1)
rc=$?
if [ "$rc" = 0 ] || [[ $said != *"apt-get install -y -q cmake libpng-dev"* ]] || [[ $said == *wrote* ]]; then
  echo "FAIL: examples/run.sh as a user without cmake and libpng-dev: status $rc"
  echo "$said" | sed 's/^/  /'
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "package checks as expected"
exit $((failures > 0))
