#!/usr/bin/env bash
# Compares the Debian packages of two builds byte for byte: each .deb in
# DIR_A against the file of the same name in DIR_B. For each that differs it
# says how: diffoscope's report where diffoscope is installed, otherwise the
# differences of the control files, of the file listings (modes, owners,
# sizes, times to the second), which files' bytes differ, and of the ar
# members when all of those agree.
# Exit status: 0 when every package is identical, 1 when any differs or is
# missing from one side, 2 for a usage error.
set -euo pipefail

if [ $# -ne 2 ] || [ ! -d "$1" ] || [ ! -d "$2" ]; then
  echo "usage: $0 DIR_A DIR_B" >&2
  exit 2
fi
a=$1 b=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listing() {
  dpkg-deb --fsys-tarfile "$1" | tar -tv --full-time
}

explain() {
  local x=$1 y=$2
  if command -v diffoscope >/dev/null; then
    diffoscope --text - "$x" "$y" || true
    return
  fi
  rm -rf "$work/a" "$work/b"
  dpkg-deb -R "$x" "$work/a"
  dpkg-deb -R "$y" "$work/b"
  local shown=0
  if ! diff -r "$work/a/DEBIAN" "$work/b/DEBIAN" >/dev/null; then
    echo "-- control files (- A, + B):"
    diff -ru "$work/a/DEBIAN" "$work/b/DEBIAN" | sed "s|$work/[ab]/||g" || true
    shown=1
  fi
  if ! diff <(listing "$x") <(listing "$y") >/dev/null; then
    echo "-- file listings (- A, + B):"
    diff -u <(listing "$x") <(listing "$y") | tail -n +3 | grep '^[-+]' || true
    shown=1
  fi
  local differing
  differing=$(diff -rq --no-dereference --exclude=DEBIAN "$work/a" "$work/b" | sed "s|$work/[ab]/||g" || true)
  if [ -n "$differing" ]; then
    echo "-- contents:"
    echo "$differing"
    local f
    while IFS= read -r f; do
      [ -f "$work/a/$f" ] && [ -f "$work/b/$f" ] || continue
      cmp "$work/a/$f" "$work/b/$f" | sed "s|$work/[ab]/||g" || true
      if grep -I -q '' "$work/a/$f" && grep -I -q '' "$work/b/$f"; then
        diff -u "$work/a/$f" "$work/b/$f" | tail -n +3 | head -n 40 || true
      fi
    done < <(sed -n 's/^Files \(.*\) and .* differ$/\1/p' <<<"$differing")
    shown=1
  fi
  if [ "$shown" = 0 ]; then
    echo "-- control, listing and contents agree: the archives differ in their members or compression (ar tv):"
    diff -u <(ar tv "$x") <(ar tv "$y") | tail -n +3 | grep '^[-+]' || true
  fi
}

shopt -s nullglob
names=$(for f in "$a"/*.deb "$b"/*.deb; do basename "$f"; done | sort -u)
if [ -z "$names" ]; then
  echo "compare_debs.sh: no .deb file in $a or $b" >&2
  exit 1
fi
status=0
while IFS= read -r name; do
  if [ ! -f "$a/$name" ] || [ ! -f "$b/$name" ]; then
    echo "$name: only in $([ -f "$a/$name" ] && echo "$a" || echo "$b")"
    status=1
  elif cmp -s "$a/$name" "$b/$name"; then
    echo "$name: identical"
  else
    echo "$name: differs ($a/$name against $b/$name)"
    explain "$a/$name" "$b/$name"
    status=1
  fi
done <<<"$names"
exit $status
