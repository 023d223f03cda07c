#!/usr/bin/env bash
# Starts the program in a virtual X server and saves a picture of its window
# to docs/screenshot.png (or the path given).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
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
