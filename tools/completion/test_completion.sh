#!/usr/bin/env bash
# Completes command lines as bash would hand them over (":" and "=" are
# words of their own) and checks the offers against the tool's commands,
# options, option values and steps.
# Usage: bash test_completion.sh vesk.bash VESK
set -u
# shellcheck source=vesk.bash
source "$1"
vesk=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/palette.gpl" "$scratch/photo.jpg" "$scratch/my photo.png"
mkdir "$scratch/flat"
failures=0

# expect WORD... -- OFFER...: completing the last word offers exactly these.
expect() {
  local words=() offers
  while [ "$1" != -- ]; do words+=("$1"); shift; done
  shift
  COMP_WORDS=("$vesk" "${words[@]}")
  COMP_CWORD=${#words[@]}
  COMPREPLY=()
  _vesk
  offers=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  wanted=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$#" -eq 0 ] && wanted=" "
  [ "${#COMPREPLY[@]}" -eq 0 ] && offers=" "
  if [ "$offers" != "$wanted" ]; then
    echo "FAIL: vesk ${words[*]}|"
    echo "  offered: $offers"
    echo "  wanted:  $wanted"
    failures=$((failures + 1))
  fi
}

# The commands and each command's options as its help lists them, read here
# by a plain grep: whatever the tool gains, the completion must offer.
commands=$("$vesk" --help | sed -n '/^Commands:/,/^$/p' | grep -oE '^  [a-z]+' | tr -d ' ')
# shellcheck disable=SC2086
expect "" -- $commands --help --version
for command in $commands; do
  # shellcheck disable=SC2046
  expect "$command" - -- $("$vesk" "$command" --help |
    grep -oE '^ +(-[a-zA-Z0-9], )?--[a-z0-9-]+' | tr -d ',' | tr ' ' '\n' | grep .)
done

expect re -- reduce replace
expect de -- despeckle
expect reduce --co -- --colors
expect smooth --g -- --gradient-floor
expect despeckle --s -- --spot-factor
expect palette --format "" -- gpl json hex act ase aco
expect palette --format = j -- json
expect reduce --colors "" --
expect reduce --colors = --
expect despeckle --spot-factor 5 --color-threshold "" --
expect replace --palette "$scratch/pa" -- "$scratch/palette.gpl"
expect replace -p "$scratch/pa" -- "$scratch/palette.gpl"
expect reduce "$scratch/ph" -- "$scratch/photo.jpg"
expect reduce "$scratch/my" -- "$scratch/my photo.png"
expect reduce -o "$scratch/fl" -- "$scratch/flat"
expect run photo.jpg flat.png smo -- smooth:
expect run photo.jpg flat.png de -- despeckle:
expect run photo.jpg flat.png smooth : "" --
expect run photo.jpg flat.png smooth : 1 --
expect run photo.jpg flat.png replace : "$scratch/pa" -- "$scratch/palette.gpl"
expect nosuchcommand --x --

[ "$failures" -eq 0 ] && echo "all completions as expected"
exit $((failures > 0))
