#!/usr/bin/env bash
# Runs the program in a virtual X server with a window manager, starts the
# encryption of a 4 GiB file through its real dialogs, and saves a picture of
# the progress window over the main window to docs/progress.png (or the path
# given).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/docs/progress.png}
"$root/scripts/install-deps.sh" screenshot
sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
for p in openbox xdotool; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed ||
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "$p" </dev/null
done
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target rsa-file-crypt rsa-file-crypt-cli >/dev/null

export DISPLAY=:$((80 + RANDOM % 9))
work=$(mktemp -d "${TMPDIR:-/dev/shm}/filecrypt-picture-XXXXXX")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
Xvfb "$DISPLAY" -screen 0 720x480x24 -nolisten tcp & pids+=($!)
sleep 1
openbox >/dev/null 2>&1 & pids+=($!)
sleep 1
cd "$work"
"$root/build/release/cli/rsa-file-crypt-cli" generate-keys >/dev/null
truncate -s 4G notes.txt
"$root/build/release/ui/rsa-file-crypt" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do win=$(xdotool search --name "^RSA Encryption Software$" 2>/dev/null | head -1) && [ -n "$win" ] && break; sleep 0.2; done
sleep 1
# "Encrypt" is the second button: 20 px above the first, 40 px between them.
height=22
xdotool windowactivate --sync "$win"; sleep 0.3
xdotool mousemove --window "$win" 200 $((20 + height / 2 + height + 40)) click 1
for path in "$work/notes.txt" "$work/publicKey.txt"; do
  sleep 1; xdotool type --delay 5 "$path"; xdotool key Return
done
sleep 2.5
mkdir -p "$(dirname "$out")"
import -window root "$out"
echo "saved $out"
