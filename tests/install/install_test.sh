#!/usr/bin/env bash
# What a user of an installed vesk meets: installs the build into a scratch
# prefix, builds a C program and a C++ one (vesk.hpp) against it through
# pkg-config and through find_package(vesk CONFIG) and runs them, runs the
# installed tool and its manual page, then makes the .deb, unpacks it
# (dpkg -x) into a scratch root and runs the packaged tool there.
# Usage: bash install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER VERSION CXX_COMPILER
set -euo pipefail
build=$1 source=$2 cc=$3 version=$4 cxx=$5
major=${version%%.*}
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cmake --install into $work/prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

step "pkg-config"
pc=$(find "$prefix" -name vesk.pc)
[ -n "$pc" ] || fail "no vesk.pc installed"
export PKG_CONFIG_PATH=${pc%/vesk.pc}
[ "$(pkg-config --modversion vesk)" = "$version" ] || fail "vesk.pc says $(pkg-config --modversion vesk), not $version"
libdir=$(cd "$(pkg-config --variable=libdir vesk)" && pwd -P)
[ -e "$libdir/libvesk.so.$major" ] || fail "pkg-config's libdir $libdir has no libvesk.so.$major"
# shellcheck disable=SC2046  # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror "$source/tests/install/consumer/consumer.c" \
  $(pkg-config --cflags --libs vesk) -Wl,-rpath,"$libdir" -o "$work/by-pkg-config"
"$work/by-pkg-config"
# Pipes end in a grep that reads all its input (no -q): a writer cut off
# early would die of a closed pipe, and pipefail would call that a failure.
ldd "$work/by-pkg-config" | grep "libvesk.so.$major => $libdir/" >/dev/null ||
  fail "the pkg-config build does not load the installed library"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror "$source/tests/install/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs vesk) -Wl,-rpath,"$libdir" -o "$work/by-pkg-config-cpp"
"$work/by-pkg-config-cpp"

step "find_package(vesk $version CONFIG)"
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DVESK_WANTED="$version" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
"$work/consumer/consumer_cpp"
ldd "$work/consumer/consumer" | grep "libvesk.so.$major => $libdir/" >/dev/null ||
  fail "the find_package build does not load the installed library"
# A newer major version is another SONAME: the package must refuse it.
if cmake -S "$source/tests/install/consumer" -B "$work/consumer-next" \
     -DCMAKE_PREFIX_PATH="$prefix" -DVESK_WANTED=$((major + 1)) >/dev/null 2>&1; then
  fail "find_package(vesk $((major + 1))) accepted version $version"
fi

step "the installed tool, its manual page and completion"
"$prefix/bin/vesk" --version | tee "$work/version.txt"
grep -qx "vesk $version" "$work/version.txt" || fail "vesk --version does not name $version"
grep -q "^library: libvesk $version ($libdir/libvesk.so.$version)$" "$work/version.txt" ||
  fail "the installed tool does not run with the installed library"
if [ -e "$build/tools/man/vesk.1.gz" ]; then
  MANPATH=$prefix/share/man man -P cat vesk > "$work/man.txt" 2>&1 || fail "man vesk: $(cat "$work/man.txt")"
  grep -qF "vesk - turn colour photos" "$work/man.txt" || fail "man vesk has no NAME line"
  # Every command and every option that the tool's help lists.
  commands=$("$prefix/bin/vesk" --help | sed -n '/^Commands:/,/^$/p' | grep -oE '^  [a-z]+' | tr -d ' ')
  for command in $commands; do
    grep -qE "^ +vesk $command:" "$work/man.txt" || fail "man vesk has no section on '$command'"
    for option in $("$prefix/bin/vesk" "$command" --help | grep -oE '^ +(-[a-zA-Z0-9], )?--[a-z0-9-]+' |
                    grep -oE -- '--[a-z0-9-]+'); do
      grep -qE -- "(^| )$option( |,|$)" "$work/man.txt" || fail "man vesk lacks $option of $command"
    done
  done
else
  echo "manual page not built (help2man missing); not checked"
fi
[ -s "$prefix/share/bash-completion/completions/vesk" ] || fail "no bash completion installed"

step "cpack -G DEB, unpacked with dpkg -x"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
deb=$(find "$work/deb" -maxdepth 1 -name 'vesk_*.deb')
[ -n "$deb" ] || fail "cpack made no .deb"
echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends); Recommends: $(dpkg-deb -f "$deb" Recommends)"
dpkg-deb -c "$deb" | awk '{ print $6 }' > "$work/contents.txt"
lib='lib(/[^/]+)?'
for file in bin/vesk "$lib/libvesk\.so\.$version" "$lib/libvesk\.so\.$major" include/vesk\.h include/vesk\.hpp \
            share/man/man1/vesk\.1\.gz "$lib/pkgconfig/vesk\.pc" "$lib/cmake/vesk/veskConfig\.cmake" \
            share/bash-completion/completions/vesk share/doc/vesk/copyright; do
  grep -qE "^\./usr/$file$" "$work/contents.txt" || fail "the .deb lacks usr/$file"
done
for dependency in libc6 libstdc++6 libpng16-16 libjpeg62-turbo; do
  dpkg-deb -f "$deb" Depends | grep "$dependency" >/dev/null || fail "the .deb does not depend on $dependency"
done
# The Python module, when the build has it, asks for its interpreter and numpy.
if grep -q "/dist-packages/vesk/" "$work/contents.txt"; then
  dpkg-deb -f "$deb" Recommends | grep "python3-numpy" >/dev/null ||
    fail "the .deb holds the Python module but does not recommend python3-numpy"
fi
dpkg -x "$deb" "$work/unpacked"
# The tool where the package put it, found rather than assumed.
packaged=$(find "$work/unpacked" -path '*/bin/vesk' -type f | head -n 1)
[ -n "$packaged" ] || fail "the .deb holds no bin/vesk"
"$packaged" --version | tee "$work/deb-version.txt"
grep -q "^library: libvesk $version ($work/unpacked/[^ ]*/libvesk.so.$version)$" "$work/deb-version.txt" ||
  fail "the packaged tool does not run with the packaged library"
echo "install test passed"
