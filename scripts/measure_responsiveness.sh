#!/usr/bin/env bash
# Runs the program in a virtual X server with a window manager and measures
# how long its window takes to answer the window manager's ping
# (_NET_WM_PING) while it generates keys and encrypts 1 GiB and 4 GiB.
#   scripts/measure_responsiveness.sh
# FILECRYPT_PROGRAM=path measures another build of the program instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
screen=900x600 extra_packages=(python3-xlib)
source "$root/scripts/desktop_session.sh"

"$cli" generate-keys >/dev/null
mkdir keys && mv privateKey.txt publicKey.txt keys/
truncate -s 1G big1; truncate -s 4G big4
start_program "${FILECRYPT_PROGRAM:-}"

measure() {  # label, then the steps that start the work
  local label=$1; shift
  /usr/bin/python3 "$root/scripts/wm_ping.py" "$win" > ping.out & local ping=$!
  "$@"
  # The work is done when a "Success" box comes up.
  for _ in $(seq 600); do xdotool search --name "^Success$" >/dev/null 2>&1 && break; sleep 0.1; done
  kill -TERM "$ping"; wait "$ping" || true
  echo "$label: $(cat ping.out)"
  xdotool key Return; sleep 0.5
}

measure "Generate New Keys" press 0
encrypt() {
  press 1; answer_dialog "$work/$1"; answer_dialog "$work/keys/publicKey.txt"
}
measure "Encrypt 1 GiB" encrypt big1
measure "Encrypt 4 GiB" encrypt big4
