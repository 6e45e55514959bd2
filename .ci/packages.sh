#!/usr/bin/env bash
# The Debian 12 packages each tier needs, and the check that installs them.
#
#   bash .ci/packages.sh TIER...     install what the tiers lack (as root), or
#                                    print the apt-get line and fail
#   source .ci/packages.sh; vesk_packages TIER...   the same, from a script
#
# A tier's list is the one place to add a package it needs; examples/run.sh,
# tests/run.sh and .ci/run all check through here.
# shellcheck disable=SC2034  # the lists are read by name

# The library and the vesk tool: what examples/run.sh builds (the tool's
# palettes read and write JSON through nlohmann-json, the page's too; its PNG
# image data goes through libdeflate).
vesk_tier_example=(
  cmake make g++ pkgconf
  libpng-dev libjpeg62-turbo-dev libtiff-dev libgif-dev libwebp-dev libdeflate-dev
  nlohmann-json3-dev
)
# The test suite of tests/run.sh: unit tests, benchmarks, sanitizers and
# fuzzing (clang), vesk trace (libpotrace is GPL-2+, so examples/run.sh
# leaves it out) with its SVG rendering, the image file tests' reference
# tools, and the install and package tests (the .deb tools, the manual page);
# the quantizers that bench/quality compares with (and the gallery shows).
vesk_tier_test=(
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libpotrace-dev libpolyclipping-dev librsvg2-bin
  imagemagick libjpeg-turbo-progs
  dpkg-dev file help2man man-db
  libimagequant-dev libmagick++-dev pngquant
)
# The Python package and its tier (pytest, the Dask example): optional for
# tests/run.sh, installed by .ci/run.
vesk_tier_python=(
  python3-dev pybind11-dev python3-numpy python3-pytest python3-pil
  python3-dask python3-distributed
)
# The 32-bit Windows DLL under wine: needs the i386 architecture. Optional
# for tests/run.sh, installed by .ci/run.
vesk_tier_windows=(
  g++-mingw-w64-i686 wine wine32:i386
)

# The page in the browser: the library compiled to WebAssembly (emscripten)
# and Debian's Chromium, driven by Playwright (npm brings it, from
# web/package-lock.json), which needs node 20 or later with npm: the node
# that this kind of machine comes with, not Debian 12's 18. Optional for
# tests/run.sh, installed by .ci/run.
vesk_tier_web=(
  emscripten chromium
)

# Prints the packages of the tiers that are not installed, one per line.
vesk_missing_packages() {
  local tier pkg list
  for tier in "$@"; do
    list="vesk_tier_${tier}[@]"
    for pkg in "${!list}"; do
      dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep "install ok installed" >/dev/null ||
        echo "$pkg"
    done
  done
}

# Installs what the tiers lack when run as root; otherwise prints the one
# command that would and returns 1. Off Debian (no dpkg-query) it only warns.
vesk_packages() {
  local who=${VESK_PACKAGES_CALLER:-$0} tier
  for tier in "$@"; do
    if ! declare -p "vesk_tier_${tier}" >/dev/null 2>&1; then
      echo "$who: unknown package tier '$tier'" >&2
      return 2
    fi
  done
  if ! command -v dpkg-query >/dev/null; then
    echo "$who: not a Debian system; make sure these are installed:" \
      "$(for t in "$@"; do list="vesk_tier_${t}[@]"; echo -n " ${!list}"; done)" >&2
    return 0
  fi
  # The Windows tier without recommends: wine's would be hundreds of MB.
  local plain="" lean="" missing p
  for tier in "$@"; do
    missing=$(vesk_missing_packages "$tier" | tr '\n' ' ')
    if [ "$tier" = windows ]; then lean+=$missing; else plain+=$missing; fi
  done
  # shellcheck disable=SC2086  # the lists are words
  plain=$(for p in $plain; do echo "$p"; done | sort -u | tr '\n' ' ')
  # shellcheck disable=SC2086
  lean=$(for p in $lean; do echo "$p"; done | sort -u | tr '\n' ' ')
  missing="${plain}${lean}"
  missing=${missing% }
  [ -z "$missing" ] && return 0

  # wine32 is an i386 package: its architecture must be known first.
  local command=""
  case " $lean " in
    *:i386\ *) dpkg --print-foreign-architectures | grep -x i386 >/dev/null ||
                 command="dpkg --add-architecture i386 && " ;;
  esac
  command+="apt-get update"
  [ -n "$plain" ] && command+=" && apt-get install -y -q ${plain% }"
  [ -n "$lean" ] && command+=" && apt-get install -y -q --no-install-recommends ${lean% }"
  if [ "$(id -u)" != 0 ]; then
    echo "$who: missing Debian packages: $missing" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  $command" >&2
    return 1
  fi
  echo "== $who: installing $missing"
  local start=$SECONDS
  DEBIAN_FRONTEND=noninteractive bash -c "$command" >&2 || {
    echo "$who: apt-get failed; the command was: $command" >&2
    return 1
  }
  echo "== $who: packages installed in $((SECONDS - start)) s"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ $# -eq 0 ]; then
    echo "usage: bash .ci/packages.sh TIER...   (tiers: example test windows web python)" >&2
    exit 2
  fi
  VESK_PACKAGES_CALLER=.ci/packages.sh vesk_packages "$@"
fi
