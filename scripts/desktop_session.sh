# Sourced by the scripts that drive the real program under a virtual X
# server: installs what they need (the packages named in extra_packages as
# well), builds both programs, and starts Xvfb with a window manager in a
# scratch directory that is removed at exit. Then:
#   start_program [PROGRAM]   starts the window (this build's by default) and sets $win
#   press N                   clicks the N-th button (0, 1, 2)
#   answer_dialog PATH        types PATH into the open file dialog
# Expects $root (the repository) and $screen (as "720x480") to be set.
"$root/scripts/install-deps.sh" screenshot
sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
for p in openbox xdotool "${extra_packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed ||
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "$p" </dev/null
done
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target rsa-file-crypt rsa-file-crypt-cli >/dev/null
cli=$root/build/release/cli/rsa-file-crypt-cli

export DISPLAY=:$((80 + RANDOM % 9))
work=$(mktemp -d "${TMPDIR:-/dev/shm}/filecrypt-desktop-XXXXXX")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
Xvfb "$DISPLAY" -screen 0 "${screen}x24" -nolisten tcp & pids+=($!)
sleep 1
openbox >/dev/null 2>&1 & pids+=($!)
sleep 1
cd "$work"

start_program() {
  "${1:-$root/build/release/ui/rsa-file-crypt}" >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 50); do
    win=$(xdotool search --name "^RSA Encryption Software$" 2>/dev/null | head -1) && [ -n "$win" ] && break
    sleep 0.2
  done
  sleep 1
}

press() {  # 20 px above the first button, 40 px between neighbours
  local height=22
  xdotool windowactivate --sync "$win"; sleep 0.3
  xdotool mousemove --window "$win" 200 $((20 + height / 2 + $1 * (height + 40))) click 1
}

answer_dialog() {
  sleep 1; xdotool type --delay 5 "$1"; xdotool key Return
}
