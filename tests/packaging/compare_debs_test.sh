#!/usr/bin/env bash
# scripts/compare_debs.sh against small packages that differ in one way
# each: it must fail on every difference, name the package and say where
# the difference is, and pass packages that are the same bytes.
# Usage: compare_debs_test.sh PATH_TO_COMPARE_DEBS_SH
set -euo pipefail
compare=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1800000000 TZ=UTC
failures=0

# A package tree: a program, a text file and a control file; `change` then
# alters one thing in it.
make_deb() {
  local out=$1 change=$2
  local tree
  tree=$(mktemp -d "$work/tree.XXXXXX")
  mkdir -p "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/share/doc/demo"
  printf '#!/bin/sh\necho demo\n' >"$tree/usr/bin/demo"
  printf 'line one\nline two\n' >"$tree/usr/share/doc/demo/notes"
  chmod 0755 "$tree/usr/bin/demo"
  chmod 0644 "$tree/usr/share/doc/demo/notes"
  cat >"$tree/DEBIAN/control" <<EOF
Package: demo
Version: 1.0
Architecture: all
Maintainer: Nobody <nobody@example.invalid>
Description: a package for the comparison's tests
EOF
  case $change in
    none | mtime) ;;
    content) printf 'line one\nline 2\n' >"$tree/usr/share/doc/demo/notes" ;;
    mode) chmod 0775 "$tree/usr/bin/demo" ;;
    control) sed -i 's/^Version: 1.0$/Version: 1.0+b1/' "$tree/DEBIAN/control" ;;
    extra) echo x >"$tree/usr/share/doc/demo/extra" ;;
  esac
  chmod 0755 "$tree"
  find "$tree" -exec touch -h -d @"$SOURCE_DATE_EPOCH" {} +
  # Older than the epoch: dpkg-deb clamps later times to it.
  [ "$change" != mtime ] || touch -d @1799999999 "$tree/usr/share/doc/demo/notes"
  mkdir -p "$(dirname "$out")"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$out" >/dev/null
}

check() {
  local name=$1 want_status=$2
  shift 2
  local status=0
  "$compare" "$work/$name/a" "$work/$name/b" >"$work/$name.out" 2>&1 || status=$?
  local ok=1
  [ "$status" = "$want_status" ] || ok=0
  local pattern
  for pattern in "$@"; do
    grep -q -F -- "$pattern" "$work/$name.out" || ok=0
  done
  if [ "$ok" = 1 ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: exit status $status (wanted $want_status), or the report lacks one of: $*"
    sed 's/^/    /' "$work/$name.out"
    failures=$((failures + 1))
  fi
}

# The same tree built twice, in other folders: the same bytes.
make_deb "$work/same/a/demo_1.0_all.deb" none
make_deb "$work/same/b/demo_1.0_all.deb" none
check same 0 "demo_1.0_all.deb: identical"

for change in content mtime mode control extra; do
  make_deb "$work/$change/a/demo_1.0_all.deb" none
  make_deb "$work/$change/b/demo_1.0_all.deb" "$change"
  make_deb "$work/$change/a/other_1.0_all.deb" none
  cp "$work/$change/a/other_1.0_all.deb" "$work/$change/b/"
done
if command -v diffoscope >/dev/null; then
  # diffoscope's report has its own form; it must still name the place.
  check content 1 "demo_1.0_all.deb: differs" "other_1.0_all.deb: identical" "notes"
  check mtime 1 "demo_1.0_all.deb: differs" "notes"
  check mode 1 "demo_1.0_all.deb: differs" "usr/bin/demo"
  check control 1 "demo_1.0_all.deb: differs" "1.0+b1"
  check extra 1 "demo_1.0_all.deb: differs" "extra"
else
  check content 1 "demo_1.0_all.deb: differs" "other_1.0_all.deb: identical" \
    "Files usr/share/doc/demo/notes and usr/share/doc/demo/notes differ" "differ: byte 15, line 2" "+line 2"
  check mtime 1 "demo_1.0_all.deb: differs" "-- file listings" "2027-01-15 07:59:59 ./usr/share/doc/demo/notes"
  check mode 1 "demo_1.0_all.deb: differs" "+-rwxrwxr-x root/root"
  check control 1 "demo_1.0_all.deb: differs" "-- control files" "+Version: 1.0+b1"
  check extra 1 "demo_1.0_all.deb: differs" "Only in usr/share/doc/demo: extra"
fi

# A package that only one build made.
make_deb "$work/missing/a/demo_1.0_all.deb" none
make_deb "$work/missing/a/other_1.0_all.deb" none
make_deb "$work/missing/b/demo_1.0_all.deb" none
check missing 1 "other_1.0_all.deb: only in $work/missing/a" "demo_1.0_all.deb: identical"

# The same bytes in another archive form: only the ar members tell.
make_deb "$work/archive/a/demo_1.0_all.deb" none
mkdir -p "$work/archive/b"
tree=$(mktemp -d "$work/tree.XXXXXX")
dpkg-deb -R "$work/archive/a/demo_1.0_all.deb" "$tree"
find "$tree" -exec touch -h -d @"$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zgzip --build "$tree" "$work/archive/b/demo_1.0_all.deb" >/dev/null
if ! command -v diffoscope >/dev/null; then
  check archive 1 "demo_1.0_all.deb: differs" "the archives differ in their members" "data.tar.gz"
fi

# Nothing to compare is no success.
mkdir -p "$work/empty/a" "$work/empty/b"
check empty 1 "no .deb file"

[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
