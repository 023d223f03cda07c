#!/usr/bin/env bash
# Starts the desktop program itself on a virtual X server, with its standard
# descriptors closed in each way a launcher may leave them, and has it make
# a key pair: Return presses "Generate New Keys", which has the focus from
# the start. The "Success" box must come up (a console line that went into
# the display connection would break it), the pair must match, and an open
# standard output must hold exactly the console line.
# The window's icon, which follows its first frame, must come too.
# Usage: desktop_program_test.sh PROGRAM. Exit 77 (skipped) without Xvfb, xdotool or xprop.
set -euo pipefail
program=$(realpath "$1")
for tool in Xvfb xdotool xprop openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/install-deps.sh test)"; exit 77; }
done

work=$(mktemp -d)
xvfb=
trap '[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
# Xvfb picks a free display and writes its number once it accepts clients.
# Without -noreset it resets when its last client leaves, and for that moment
# refuses the next case's program ("could not connect to display").
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 640x480x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat "$work/display")
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Waits up to $2 seconds for a window titled exactly $1 to be on screen; prints its id.
wait_for_window() {
  local id
  for _ in $(seq $(($2 * 10))); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) && [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$app" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

failures=0
run_case() {  # name, then the redirections as a word for eval
  local name=$1 redirections=$2 dir="$work/$1" win
  mkdir "$dir"
  (cd "$dir" && eval "exec $redirections" && exec "$program") &
  app=$!
  if ! win=$(wait_for_window "RSA Encryption Software" 20); then
    local status=running
    kill -0 "$app" 2>/dev/null || { wait "$app"; status=$?; }
    echo "FAIL [$name]: the window did not come up (the program: $status)"; failures=$((failures + 1))
    kill "$app" 2>/dev/null; return
  fi
  # Title bars and task switchers take the icon from here; "256, 256" is the
  # size of the first image in it, a missing one is "not found".
  local icon=
  for _ in $(seq 50); do
    icon=$(xprop -id "$win" -notype -f _NET_WM_ICON 32c ' = $0, $1' _NET_WM_ICON 2>&1) && [[ "$icon" == *" = "[1-9]* ]] && break
    sleep 0.1
  done
  if [[ "$icon" != *" = "[1-9]* ]]; then
    echo "FAIL [$name]: the window has no icon ($icon)"; failures=$((failures + 1))
  fi
  # Without a window manager the window takes the keyboard when told to,
  # once it is mapped; under a slow build that can take a few tries.
  for _ in 1 2 3 4 5; do xdotool windowfocus --sync "$win" key Return 2>/dev/null && break; sleep 0.5; done
  if ! wait_for_window "Success" 30 >/dev/null; then
    echo "FAIL [$name]: no \"Success\" box"; failures=$((failures + 1))
  elif ! openssl pkey -in "$dir/privateKey.txt" -pubout 2>/dev/null | cmp -s - "$dir/publicKey.txt"; then
    echo "FAIL [$name]: publicKey.txt is not the public half of privateKey.txt"; failures=$((failures + 1))
  elif [ -e "$dir/stdout" ] && [ "$(od -c "$dir/stdout")" != "$(printf 'Keys generated successfully!\n' | od -c)" ]; then
    echo "FAIL [$name]: standard output holds:"; od -c "$dir/stdout"; failures=$((failures + 1))
  elif [[ "$icon" == *" = "[1-9]* ]]; then
    echo "ok [$name]"
  fi
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true
}

run_case stdout-closed '>&-'
run_case stderr-closed '>stdout 2>&-'
run_case all-closed '<&- >&- 2>&-'
# Under ctest the program runs with an empty home of its own, which it must leave so.
if [ -n "${FILECRYPT_UI_TEST_HOME:-}" ] && [ -n "$(find "$HOME" -mindepth 1)" ]; then
  echo "FAIL: the program left these in the home it ran with:"; find "$HOME" -mindepth 1; failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
