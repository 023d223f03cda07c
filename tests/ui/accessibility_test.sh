#!/usr/bin/env bash
# Reads the desktop program's accessibility tree through AT-SPI
# (accessibility_test.py) on a virtual X server of its own, with a session
# bus of its own (dbus-run-session), on which the bus launcher of at-spi2-core
# starts the accessibility bus and its registry. Afterwards the home the
# program ran with must hold nothing: its file dialogs were used.
# Usage: accessibility_test.sh PROGRAM FAULT_PRELOAD.
# Exit 77 (skipped), saying why, where AT-SPI cannot be had.
set -euo pipefail
program=$(realpath "$1")
preload=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
skip() { echo "skipped: $*"; exit 77; }

for tool in Xvfb xdotool dbus-run-session openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh test)"
done
# pyatspi comes with the system's Python; another one first on PATH lacks it.
python=
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import pyatspi' 2>/dev/null; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || skip "no Python with pyatspi (python3-pyatspi, scripts/install-deps.sh test)"
[ -f /usr/share/dbus-1/services/org.a11y.Bus.service ] ||
  skip "at-spi2-core's bus launcher is not installed (scripts/install-deps.sh test)"

work=$(mktemp -d)
xvfb=
trap '[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat "$work/display")
unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
# The bus launcher and dconf keep their sockets and caches here, not in the home.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# Where ctest gives no home of its own, the test makes one.
if [ -z "${FILECRYPT_UI_TEST_HOME:-}" ]; then
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
    XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state
  mkdir "$HOME"
fi
[ -z "$(ls -A "$HOME")" ] || { echo "FAIL: the home $HOME is not empty to start with"; exit 1; }

# The bus cannot start (no machine id, a container without what it needs),
# or the accessibility bus or its registry cannot: nothing of AT-SPI can run.
dbus-run-session -- true 2>/dev/null || skip "dbus-run-session cannot start a session bus"
# (The registry writes a line of its own to the same output.)
probe='import pyatspi; print("desktop:" + pyatspi.Registry.getDesktop(0).name)'
desktop=$(timeout 60 dbus-run-session -- "$python" -c "$probe" 2>"$work/probe") || true
[[ "$desktop" == *desktop:main* ]] ||
  skip "AT-SPI's accessibility bus or registry does not start: $(grep -v -e 'fd limit' -e 'ctivat' "$work/probe" | tail -1)"
mkdir "$work/files"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$work/files/privateKey.txt" 2>/dev/null
openssl pkey -in "$work/files/privateKey.txt" -pubout -out "$work/files/publicKey.txt"
printf 'a note to encrypt\n' >"$work/files/notes.txt"

set +e
dbus-run-session -- "$python" "$here/accessibility_test.py" "$program" "$preload" "$work/files" >"$work/log" 2>&1
status=$?
set -e
# Less the buses' chatter about starting services.
grep -v -e 'Failed to set fd limit' -e 'Activating service name' -e 'Successfully activated service' \
  -e 'SpiRegistry daemon is running' "$work/log" || true
left=$(find "$HOME" -mindepth 1)
if [ -n "$left" ]; then
  echo "FAIL: the program left these in the home it ran with:"
  echo "$left"
  status=1
fi
exit "$status"
