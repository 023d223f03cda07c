#!/usr/bin/env zsh
# Types lines into an interactive bash or zsh on a pseudo-terminal, presses
# Tab at the end of each, and reports what that shell's own completion made
# of it: the matches the completion function offered and the line as Tab
# left it.
#
#   completion_driver.zsh bash|bash-completion|zsh SCRIPT LINE...
#
# For each LINE it prints "line: " and the edited line, then one "match: "
# line per match, then "end". It works in the current directory. The
# completion is the one SCRIPT defines for rsa-file-crypt-cli, loaded the
# way each shell loads it: bash sources it; bash-completion's loader finds
# it under the command's name in a folder of completions, as installed; zsh
# autoloads it from fpath through compinit.
emulate -R zsh
setopt err_exit
zmodload zsh/zpty

shell=$1 script=${2:A}
shift 2
scratch=$(mktemp -d)
trap 'zpty -d typist 2>/dev/null; rm -rf $scratch' EXIT
hits=$scratch/hits buffer=$scratch/buffer

if [[ $shell == zsh ]]; then
  mkdir $scratch/functions
  cp $script $scratch/functions/_rsa-file-crypt-cli
  cat > $scratch/rc <<EOF
bindkey -e
unsetopt auto_list list_ambiguous auto_menu menu_complete list_beep beep
fpath=($scratch/functions \$fpath)
autoload -Uz compinit && compinit -u -D
# What reaches the list of matches, as it is added: the words that match
# what is typed. Calls that only ask what would match add nothing.
compadd() {
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "\$@"
    return
  fi
  local -a words
  builtin compadd -O words "\$@"
  (( \$#words )) && print -rl -- \${(Q)words} >> $hits
  builtin compadd "\$@"
}
show-buffer() { print -r -- \$BUFFER > $buffer }
zle -N show-buffer
bindkey '\\e[24~' show-buffer
PS1='ready> '
EOF
  zpty typist env TERM=xterm HOME=$scratch zsh -f -i
else
  load="source ${(qq)script}"
  if [[ $shell == bash-completion ]]; then
    mkdir -p $scratch/bash-completion/completions
    cp $script $scratch/bash-completion/completions/rsa-file-crypt-cli
    load="source /usr/share/bash-completion/bash_completion && _completion_loader rsa-file-crypt-cli"
  fi
  cat > $scratch/rc <<EOF
set -o emacs
bind 'set bell-style none'
$load
# The function the script registered, with what it offered written down.
_completion_seen() {
  "\$registered" "\$@"
  local status=\$?
  ((\${#COMPREPLY[@]})) && printf '%s\n' "\${COMPREPLY[@]}" >> $hits
  return \$status
}
registered=\$(complete -p rsa-file-crypt-cli | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
eval "\$(complete -p rsa-file-crypt-cli | sed 's/ -F [^ ]* / -F _completion_seen /')"
bind -x '"\\e[24~": printf "%s\n" "\$READLINE_LINE" > $buffer'
PS1='ready> '
EOF
  zpty typist env TERM=xterm HOME=$scratch INPUTRC=/dev/null BASH_COMPLETION_USER_DIR=$scratch/bash-completion \
    bash --norc --noprofile -i
fi

# Each wait is for a word the shell prints but the echo of what was typed
# does not show ("RE""ADY" is echoed as typed, printed as READY).
wait_for() {
  local seen
  zpty -r -m typist seen "*$1*"
}
zpty -w typist "source $scratch/rc; echo RE''ADY"
wait_for 'READY*ready> '


n=0
for typed in "$@"; do
  (( ++n ))
  : > $hits
  : > $buffer
  # Tab, then the line as it stands is written down (F12) and wiped (^E^U:
  # the end of the line, and all before it), then a marker shows it is done.
  zpty -n -w typist "$typed"$'\t'
  zpty -n -w typist $'\e[24~\C-e\C-u'
  zpty -w typist "echo DO''NE$n"
  wait_for "DONE$n*ready> "
  print -r -- "line: $(<$buffer)"
  for match in ${(f)"$(<$hits)"}; do
    print -r -- "match: $match"
  done
  print end
done
