#!/usr/bin/env bash
# Runs the program in a virtual X server with a window manager, starts the
# encryption of a 4 GiB file through its real dialogs, and saves a picture of
# the progress window over the main window to docs/progress.png (or the path
# given).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/docs/progress.png}
screen=720x480 extra_packages=()
source "$root/scripts/desktop_session.sh"

"$cli" generate-keys >/dev/null
truncate -s 4G notes.txt
start_program
press 1
answer_dialog "$work/notes.txt"
answer_dialog "$work/publicKey.txt"
sleep 2.5
mkdir -p "$(dirname "$out")"
import -window root "$out"
echo "saved $out"
