#!/usr/bin/env bash
# Builds the program and starts it. Key files go to the directory you start it in.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target rsa-file-crypt
exec "$root/build/release/ui/rsa-file-crypt"
