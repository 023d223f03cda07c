#!/usr/bin/env bash
# Starts the program in a virtual X server and saves a picture:
#   screenshot.sh [OUT]                   the window alone, to docs/screenshot.png
#   screenshot.sh replace-question [OUT]  Encrypt over an existing notes.txt.enc: the
#                                         "Replace File?" question, to docs/replace-question.png
#   screenshot.sh error-box [OUT]         Decrypt of a file that was never encrypted: the
#                                         "Error" box with its details shown, to docs/error-box.png
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scene=window
case "${1:-}" in replace-question | error-box) scene=$1; shift ;; esac

if [ "$scene" != window ]; then
  out=${1:-$root/docs/$scene.png}
  # A screen of common size: message boxes take their width from it.
  screen=1280x800 extra_packages=()
  source "$root/scripts/desktop_session.sh"
  "$cli" generate-keys >/dev/null
  start_program
  if [ "$scene" = replace-question ]; then
    head -c 20000 /dev/urandom >notes.txt
    "$cli" encrypt --key publicKey.txt notes.txt >/dev/null
    press 1
    answer_dialog "$work/notes.txt"
    answer_dialog "$work/publicKey.txt"
  else
    head -c 20000 /dev/urandom >holiday-photos.tar
    press 2
    answer_dialog "$work/holiday-photos.tar"
    answer_dialog "$work/privateKey.txt"
    sleep 1; xdotool key Tab space  # from OK to "Show Details…"
  fi
  sleep 1.5
  # The window and the box, without the empty screen around them.
  mkdir -p "$(dirname "$out")"
  import -window root "$work/screen.png"
  convert "$work/screen.png" -trim +repage -bordercolor black -border 8 "$out"
  echo "saved $out"
  exit 0
fi

out=${1:-$root/docs/screenshot.png}
"$root/scripts/install-deps.sh" screenshot
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target rsa-file-crypt

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp &
xvfb=$!
work=$(mktemp -d)
trap 'kill $app $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 1
(cd "$work" && DISPLAY=$display exec "$root/build/release/ui/rsa-file-crypt") &
app=$!
for _ in $(seq 50); do
  DISPLAY=$display xwininfo -name "RSA Encryption Software" >/dev/null 2>&1 && break
  sleep 0.2
done
sleep 1
mkdir -p "$(dirname "$out")"
DISPLAY=$display import -window "RSA Encryption Software" "$out"
echo "saved $out"
