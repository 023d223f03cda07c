#!/usr/bin/env bash
# Started where there is no display (a login over SSH), the desktop program
# says so in one line that points to the command-line program, and exits
# with status 1 instead of letting Qt abort it.
# Usage: no_display_test.sh PROGRAM
set -uo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
for platform in unset xcb wayland 'wayland;xcb' 'xcb:nograb'; do
  if [ "$platform" = unset ]; then
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" >"$work/out" 2>"$work/err" </dev/null
  else
    env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM="$platform" "$program" >"$work/out" 2>"$work/err" </dev/null
  fi
  status=$?
  lines=$(wc -l <"$work/err")
  if [ "$status" -ne 1 ] || [ "$lines" -ne 1 ] || [ -s "$work/out" ] ||
     ! grep -q 'no display' "$work/err" || ! grep -q 'rsa-file-crypt-cli' "$work/err"; then
    echo "FAIL [QT_QPA_PLATFORM $platform]: status $status, standard error:"; cat "$work/err"
    echo "standard output:"; cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok [QT_QPA_PLATFORM $platform]: $(cat "$work/err")"
  fi
done

# A display is named but no Qt platform can start on it: an X display that
# cannot be reached, a Wayland socket that is not there, a platform whose
# plugin is missing. Qt would abort (status 134) after its warnings; the
# program ends with its own line last, and status 1.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
free_display=4242
while [ -e "/tmp/.X11-unix/X$free_display" ]; do free_display=$((free_display + 1)); done
while IFS='|' read -r name display wayland platform; do
  [ -n "$name" ] || continue
  vars=(-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
  [ -z "$display" ] || vars+=("DISPLAY=${display/FREE/$free_display}")
  [ -z "$wayland" ] || vars+=("WAYLAND_DISPLAY=$wayland")
  [ -z "$platform" ] || vars+=("QT_QPA_PLATFORM=$platform")
  env "${vars[@]}" "$program" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  last=$(tail -n 1 "$work/err")
  if [ "$status" -ne 1 ] || [ -s "$work/out" ] || [[ "$last" != "rsa-file-crypt: "*"no display"*"rsa-file-crypt-cli" ]]; then
    echo "FAIL [$name]: status $status, standard error:"; cat "$work/err"
    echo "standard output:"; cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok [$name]: $last"
  fi
done <<'CASES'
X display with no server|:FREE||
X display whose host refuses|127.0.0.1:FREE||xcb
Wayland socket that is not there, no X||wayland-missing|wayland
Wayland socket that is not there, default platform||wayland-missing|
Wayland chosen beside an X display that cannot be reached|:FREE||wayland
either platform, neither reachable|:FREE|wayland-missing|wayland;xcb
CASES
[ "$failures" -eq 0 ]
