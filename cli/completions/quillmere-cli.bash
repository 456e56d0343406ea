# bash completion for quillmere-cli. The options are those of
# quillmere-cli --help; a new option goes into the lists below as well.

_quillmere_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="resolve get unpack unzip"
  local everywhere="-h --help --version"
  local get_options="-C --directory -i --input-file -j --jobs -x --connections --retries --no-resume -q --quiet"
  COMPREPLY=()

  # "--jobs=3": bash makes "=" a word of its own.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  # The command: the first word after the program's name.
  local command=
  if ((COMP_CWORD > 1)); then
    command=${COMP_WORDS[1]}
  fi

  case $command:$prev in
    get:-C | get:--directory)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      compopt -o filenames 2>/dev/null
      return
      ;;
    get:-i | get:--input-file)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
      return
      ;;
    get:-j | get:--jobs | get:-x | get:--connections)
      mapfile -t COMPREPLY < <(compgen -W "$(echo {1..16})" -- "$cur")
      return
      ;;
    get:--retries)
      mapfile -t COMPREPLY < <(compgen -W "$(echo {0..10})" -- "$cur")
      return
      ;;
  esac

  if [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands $everywhere" -- "$cur")
    return
  fi
  if [[ $cur == -* ]]; then
    case $command in
      get) mapfile -t COMPREPLY < <(compgen -W "$get_options $everywhere" -- "$cur") ;;
      resolve | unpack | unzip) mapfile -t COMPREPLY < <(compgen -W "$everywhere" -- "$cur") ;;
    esac
    return
  fi
  case $command in
    unpack | unzip)
      # ARCHIVE, then the folder DEST.
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
      ;;
  esac
}

complete -F _quillmere_cli quillmere-cli
