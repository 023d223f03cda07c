#!/usr/bin/env bash
# Runs the program in a virtual X server with a window manager and measures
# how long its window takes to answer the window manager's ping
# (_NET_WM_PING) while it generates keys and encrypts 1 GiB and 4 GiB.
#   scripts/measure_responsiveness.sh
# FILECRYPT_PROGRAM=path measures another build of the program instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" screenshot
sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
for p in openbox xdotool python3-xlib; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed ||
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "$p" </dev/null
done
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target rsa-file-crypt rsa-file-crypt-cli >/dev/null

export DISPLAY=:$((80 + RANDOM % 9))
work=$(mktemp -d "${TMPDIR:-/dev/shm}/filecrypt-ping-XXXXXX")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
Xvfb "$DISPLAY" -screen 0 900x600x24 -nolisten tcp & pids+=($!)
sleep 1
openbox & pids+=($!)
sleep 1
cd "$work"
"$root/build/release/cli/rsa-file-crypt-cli" generate-keys >/dev/null
mkdir keys && mv privateKey.txt publicKey.txt keys/
truncate -s 1G big1; truncate -s 4G big4
"${FILECRYPT_PROGRAM:-$root/build/release/ui/rsa-file-crypt}" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do win=$(xdotool search --name "^RSA Encryption Software$" 2>/dev/null | head -1) && [ -n "$win" ] && break; sleep 0.2; done
sleep 1

press() {  # the n-th button (0, 1, 2): 20 px above the first, 40 px between neighbours
  local height=22
  xdotool windowactivate --sync "$win"; sleep 0.3
  xdotool mousemove --window "$win" 200 $((20 + height / 2 + $1 * (height + 40))) click 1
}
answer_dialog() {  # types a path into the open file dialog
  sleep 1; xdotool type --delay 5 "$1"; xdotool key Return
}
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
