#!/bin/sh
# Renders the manual page as plain text, wide enough that nothing wraps, and
# checks that each example of every command's help is a line of its own
# (filled together they read as one long, wrong command).
# Usage: sh test_man.sh VESK PAGE
set -u
vesk=$1
page=$2
text=$(groff -t -man -Tascii -P-cbu -rLL=400n "$page" 2>/dev/null | sed 's/^ *//; s/  */ /g')
[ -n "$text" ] || { echo "cannot render $page"; exit 1; }
failures=0
commands=$("$vesk" --help | awk '/^Commands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
for command in $commands; do
  examples=$("$vesk" "$command" --help |
    awk '/^Examples?:$/ { on = 1; next } on && /^  [^ ]/ { sub(/^ +/, ""); gsub(/  +/, " "); print; next } { on = 0 }')
  [ -n "$examples" ] || { echo "vesk $command --help has no examples"; failures=$((failures + 1)); }
  printf '%s\n' "$examples" | while IFS= read -r example; do
    printf '%s\n' "$text" | grep -xF -- "$example" >/dev/null || { echo "not a line of its own: $example"; exit 1; }
  done || failures=$((failures + 1))
done
[ "$failures" -eq 0 ] && echo "every example is a line of its own"
[ "$failures" -eq 0 ]
