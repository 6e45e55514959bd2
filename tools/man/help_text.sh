#!/bin/sh
# The tool's own help texts, arranged for help2man: the overview, a
# subsection with each command's help, then the options every command takes.
# The manual page is made from these, so it lists every command and option
# the tool has. Usage: sh help_text.sh VESK --help | --version
set -e
vesk=$1
if [ "$2" = --version ]; then
  "$vesk" --version | head -n 1  # the first line only: no build paths
  exit
fi
# help2man takes "Usage:" lines, and "  or:  " for the ones after them.
"$vesk" --help | awk '
  NR == 1 && /^vesk / { next }
  /^Usage:/ { usage = 1; print; next }
  usage && /^       / { sub(/^ +/, "  or:  "); print; next }
  { usage = 0; print }'

commands=$("$vesk" --help | awk '/^Commands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
all=""
for command in $commands; do
  all="$all$("$vesk" "$command" --help | sed "s/^/$command	/")
"
done
# Option lines that every command shows alike are listed once, at the end.
# An option's wrapped text is joined into one line first: commands wrap the
# same text at different columns.
printf '%s' "$all" | awk -F '\t' -v count="$(echo "$commands" | wc -w)" '
  { command = $1; line = substr($0, length($1) + 2) }
  command != last { order[++n] = command; last = command; option = 0 }
  option && line ~ /^      +[^ -]/ {
    sub(/^ +/, " ", line)
    lines[command, option] = lines[command, option] line
    next
  }
  { lines[command, ++size[command]] = line; option = line ~ /^ +-/ ? size[command] : 0 }
  END {
    for (i = 1; i <= n; i++)
      for (j = 1; j <= size[order[i]]; j++) {
        key = lines[order[i], j]
        gsub(/ +/, " ", key)
        keys[order[i], j] = key
        if (key ~ /^ -/) seen[key]++
      }
    for (i = 1; i <= n; i++) {
      c = order[i]
      print "\nvesk " c ":"
      usage = 0
      examples = -1
      for (j = 1; j <= size[c]; j++) {
        l = lines[c, j]
        # One paragraph per usage line; runs of spaces inside other lines
        # indented a little would make help2man read them as tagged
        # paragraphs.
        if (l ~ /^Usage: /) { sub(/^Usage: +/, "  ", l); print l; usage = 1; continue }
        if (usage && l ~ /^       /) { sub(/^ +/, "\n  ", l); print l; continue }
        usage = 0
        if (l == "Options:" || seen[keys[c, j]] == count) continue
        # Each example is a paragraph of its own, or help2man fills them
        # into one.
        if (l ~ /^Examples?( \(.*\))?:$/) { examples = 0; print l; continue }
        if (l ~ /^ [ ]?[ ]?[ ]?[^ -]/) {
          sub(/^ +/, "", l); gsub(/  +/, " ", l); l = "  " l
          if (examples >= 0 && examples++) l = "\n" l
        } else examples = -1
        print l
      }
    }
    print "\nOptions:"
    c = order[1]
    for (j = 1; j <= size[c]; j++)
      if (seen[keys[c, j]] == count) print lines[c, j]
  }'
