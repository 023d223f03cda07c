#!/usr/bin/env bash
# Builds both programs and starts the window; the command-line program is left
# at build/release/cli/rsa-file-crypt-cli. Key files go to the directory you
# start the window in.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target rsa-file-crypt rsa-file-crypt-cli
echo "The command-line program is $root/build/release/cli/rsa-file-crypt-cli"
exec "$root/build/release/ui/rsa-file-crypt"
