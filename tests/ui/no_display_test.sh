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
[ "$failures" -eq 0 ]
