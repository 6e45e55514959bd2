# bash completion for vesk: commands, options, option values and run's steps.
# All of them are read from the help texts of the vesk being completed, so the
# completion knows exactly the commands and options that this vesk has.

# The options of a help text's option lines ("  -c, --colors N  text"), one
# "NAME VALUE" line per name, VALUE left out for a flag: "-c N", "--colors N".
_vesk_options() {
  local line
  while IFS= read -r line; do
    [[ $line =~ ^\ +(-[A-Za-z0-9],\ )?(--[a-z0-9][a-z0-9-]*)(\ ([A-Z][A-Z_]*))?(\ \ |$) ]] || continue
    [[ -n ${BASH_REMATCH[1]} ]] && echo "${BASH_REMATCH[1]%, } ${BASH_REMATCH[4]}"
    echo "${BASH_REMATCH[2]} ${BASH_REMATCH[4]}"
  done <<<"$1"
}

_vesk() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  local vesk=${COMP_WORDS[0]} command=${COMP_WORDS[1]:-}
  ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # --name=value and step:value arrive as three words ("=" and ":" break
  # words): the name before the separator is what counts.
  local separator="" name=""
  if [[ $cur == "=" || $cur == ":" ]]; then
    separator=$cur cur="" name=$prev
  elif [[ $prev == "=" || $prev == ":" ]] && ((COMP_CWORD > 2)); then
    separator=$prev name=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  [[ $separator == "=" ]] && prev=$name
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    local commands
    commands=$("$vesk" --help 2>/dev/null |
      awk '/^Commands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi

  local help
  help=$("$vesk" "$command" --help 2>/dev/null) || return
  local options
  options=$(_vesk_options "$help")

  # The value of the option before the cursor.
  if [[ $prev == -* ]]; then
    local value
    value=$(awk -v name="$prev" '$1 == name { print $2; exit }' <<<"$options")
    if [[ -n $value ]]; then
      # Choices written in the usage line as --name a|b|c.
      local choices
      choices=$(grep -oE -- "$prev [a-z0-9]+(\|[a-z0-9]+)+" <<<"$help" | head -n 1)
      if [[ -n $choices ]]; then
        choices=${choices#* }
        mapfile -t COMPREPLY < <(compgen -W "${choices//|/ }" -- "$cur")
      elif [[ $value == DIR ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      elif [[ $value == FILE || $value == PATH ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi
      return  # a number or a name: nothing to offer
    fi
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(awk '{ print $1 }' <<<"$options")" -- "$cur")
    return
  fi

  # run's steps (smooth:G, reduce:N, ...) are written in its help text; only
  # a FILE after the colon has something to offer.
  if [[ $command == run && $separator == ":" ]]; then
    grep -qE "(^|[ (])$name:FILE" <<<"$help" || return
  elif [[ $command == run ]]; then
    local steps
    steps=$(grep -oE '(^|[ (])[a-z]+:[A-Z]' <<<"$help" | sed -E 's/^[ (]//; s/[A-Z]$//' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$steps" -- "$cur")
    ((${#COMPREPLY[@]})) && compopt -o nospace 2>/dev/null
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _vesk vesk
