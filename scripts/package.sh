#!/usr/bin/env bash
# Builds the Debian packages rsa-file-crypt and rsa-file-crypt-cli from the
# committed tree (HEAD) into dist/, then checks them:
#   - lintian finds no error or warning (info tags are shown, not fatal);
#   - the AppStream metainfo and the desktop entry validate as shipped;
#   - rsa-file-crypt-cli depends on no Qt library, and its program links none;
#   - each package holds exactly the files it should, owned by root;
#   - both install side by side into an empty dpkg database, and over the
#     1.0.0 layout, where one package held both programs;
#   - they are reproducible: a second build, from a copy of the tree in
#     another path, at the same time, gives the same .deb files byte for byte.
# Any failure ends the script with one line "package.sh: FAIL: <reason>".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
start=$SECONDS

fail() {
  echo "package.sh: FAIL: $*" >&2
  exit 1
}

"$root/scripts/install-deps.sh" package

git -C "$root" rev-parse --verify -q HEAD >/dev/null || fail "$root is not a git checkout with a commit"
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not packaged; this builds HEAD $(git -C "$root" rev-parse --short HEAD)"
fi

work=$(mktemp -d)
again_pid=
cleanup() {
  # The second build runs in a session of its own: end all of it.
  if [ -n "$again_pid" ]; then
    kill -- -"$again_pid" 2>/dev/null || true
    wait "$again_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A copy of the committed tree, so no build directory or stray file gets in.
# dpkg-buildpackage writes its results beside it, in $work.
src=$work/rsa-file-crypt
mkdir "$src"
git -C "$root" archive --format=tar HEAD | tar -x -C "$src"

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
# What dpkg-buildpackage would set; set here so that both builds surely share it.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)
metainfo=usr/share/metainfo/invalid.rsa_file_crypt.rsa_file_crypt.metainfo.xml

# The newest release in the metainfo is the one being packaged.
release=$(grep -o -m1 '<release version="[^"]*"' "$src/ui/data/invalid.rsa_file_crypt.rsa_file_crypt.metainfo.xml" | cut -d'"' -f2)
[ "$release" = "$version" ] || fail "metainfo's newest release is ${release:-missing}, debian/changelog's is $version"
cmake_version=$(sed -n 's/^project(rsa_file_crypt VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$cmake_version" = "$version" ] ||
  fail "CMakeLists.txt's project version is $cmake_version, debian/changelog's is $version"

# The shell completions are written by the build from cli/completion/*.in.
completions=(usr/share/bash-completion/completions/rsa-file-crypt-cli usr/share/zsh/vendor-completions/_rsa-file-crypt-cli)
for f in rsa-file-crypt-cli.bash.in _rsa-file-crypt-cli.in; do
  [ -f "$src/cli/completion/$f" ] || fail "cli/completion/$f is missing"
done

echo "== building rsa-file-crypt $version ($jobs jobs)"
(cd "$src" && dpkg-checkbuilddeps) || fail "build dependencies of debian/control are missing (scripts/install-deps.sh package should list them)"
# The second build, for the comparison at the end, runs beside the first:
# another copy in a deeper path of another name, another umask, time zone
# and number of jobs; the binary packages only.
again=$work/second/copy/of/the/tree/rsa-file-crypt-again
mkdir -p "$again"
git -C "$root" archive --format=tar HEAD | tar -x -C "$again"
again_jobs=$(((jobs + 1) / 2))
again_umask=$([ "$(umask)" = 0022 ] && echo 0002 || echo 0022)
setsid bash -c 'cd "$1" && umask "$2" && TZ=XYZ-14 DEB_BUILD_OPTIONS="nocheck noddebs" dpkg-buildpackage -b -us -uc -j"$3"' \
  again "$again" "$again_umask" "$again_jobs" >"$work/again.log" 2>&1 &
again_pid=$!
# nocheck: the test suite runs in scripts/test.sh, not in the package build.
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck noddebs" dpkg-buildpackage -us -uc -j"$jobs") >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  fail "dpkg-buildpackage failed (last lines above)"
fi

dist=$root/dist
rm -rf "$dist"
mkdir -p "$dist"
mv "$work"/rsa-file-crypt[_-]*"$version"* "$dist"/
gui_deb=$dist/rsa-file-crypt_${version}_$arch.deb
cli_deb=$dist/rsa-file-crypt-cli_${version}_$arch.deb
changes=$dist/rsa-file-crypt_${version}_$arch.changes
for f in "$gui_deb" "$cli_deb" "$changes"; do
  [ -f "$f" ] || fail "dpkg-buildpackage left no $(basename "$f")"
done

echo "== lintian"
lintian --fail-on error,warning --display-info "$changes" || fail "lintian reports errors or warnings (above)"

echo "== dependencies"
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
gui_depends=$(dpkg-deb -f "$gui_deb" Depends)
echo "rsa-file-crypt-cli Depends: $cli_depends"
echo "rsa-file-crypt Depends: $gui_depends"
if grep -E -i -q 'libqt6|qt6' <<<"$cli_depends"; then
  fail "rsa-file-crypt-cli depends on Qt: $cli_depends"
fi
# Without these the fields were not computed, and the check above proves nothing.
grep -q 'libssl3' <<<"$cli_depends" || fail "rsa-file-crypt-cli's Depends lack libssl3: $cli_depends"
grep -q 'libqt6widgets6' <<<"$gui_depends" || fail "rsa-file-crypt's Depends lack libqt6widgets6: $gui_depends"
dpkg-deb -x "$cli_deb" "$work/cli"
dpkg-deb -x "$gui_deb" "$work/gui"
needed=$(objdump -p "$work/cli/usr/bin/rsa-file-crypt-cli" | awk '$1 == "NEEDED" { print $2 }')
[ -n "$needed" ] || fail "objdump found no NEEDED entry in rsa-file-crypt-cli"
if grep -i -q 'qt' <<<"$needed"; then
  fail "rsa-file-crypt-cli links Qt: $(tr '\n' ' ' <<<"$needed")"
fi

echo "== contents"
# Exactly these files (directories aside), all owned by root.
check_contents() {
  local deb=$1
  shift
  local listing
  listing=$(dpkg-deb -c "$deb")
  if awk '$2 != "root/root"' <<<"$listing" | grep -q .; then
    fail "$(basename "$deb") holds files not owned by root: $(awk '$2 != "root/root" { print $NF }' <<<"$listing" | tr '\n' ' ')"
  fi
  local have want
  have=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sed 's|^\./||' | sort)
  want=$(printf '%s\n' "$@" | sort)
  if [ "$have" != "$want" ]; then
    fail "$(basename "$deb") holds the wrong files: $(diff <(echo "$want") <(echo "$have") | grep '^[<>]' | sed 's/^</missing/; s/^>/extra/' | tr '\n' ' ')"
  fi
  for exe in $(grep '^usr/bin/' <<<"$want"); do
    grep -q -- "^-rwxr-xr-x .* ./$exe\$" <<<"$listing" || fail "$(basename "$deb"): $exe is not mode 0755"
  done
}
check_contents "$gui_deb" \
  usr/bin/rsa-file-crypt \
  usr/share/applications/rsa-file-crypt.desktop \
  usr/share/doc/rsa-file-crypt/changelog.gz \
  usr/share/doc/rsa-file-crypt/copyright \
  usr/share/icons/hicolor/256x256/apps/rsa-file-crypt.png \
  usr/share/icons/hicolor/scalable/apps/rsa-file-crypt.svg \
  usr/share/man/man1/rsa-file-crypt.1.gz \
  "$metainfo"
check_contents "$cli_deb" \
  usr/bin/rsa-file-crypt-cli \
  usr/share/doc/rsa-file-crypt-cli/changelog.gz \
  usr/share/doc/rsa-file-crypt-cli/copyright \
  usr/share/man/man1/rsa-file-crypt-cli.1.gz \
  ${completions[@]+"${completions[@]}"}
dpkg-deb -c "$gui_deb"
dpkg-deb -c "$cli_deb"

echo "== AppStream and desktop entry"
appstreamcli validate --no-net --explain "$work/gui/$metainfo" || fail "appstreamcli validate: errors or warnings in the metainfo (above)"
# The shipped tree: the metainfo's launchable is the desktop entry beside it.
appstreamcli validate-tree --no-net "$work/gui" || fail "appstreamcli validate-tree: errors or warnings (above)"
out=$(desktop-file-validate "$work/gui/usr/share/applications/rsa-file-crypt.desktop" 2>&1) ||
  fail "desktop-file-validate: $out"
# One hint is the price of the menu's Utilities: the validator pairs Security
# with Settings or System, and either as a second main category would list the
# program twice (its other hint). Any other line fails.
out=$(grep -v -F ': hint: value item "Security" in key "Categories" in group "Desktop Entry" can be extended with another category among the following categories: Settings, or System' <<<"$out" || true)
[ -z "$out" ] || fail "desktop-file-validate: $out"

echo "== installing into an empty dpkg database"
# dpkg --root on a scratch tree: nothing else is installed there, so the
# shared libraries' packages are missing (--force-depends); everything dpkg
# checks among our own packages (file ownership, Breaks, Replaces) still holds.
# The log stays in the scratch tree too, out of the machine's /var/log/dpkg.log.
scratch_dpkg() {
  local r=$1
  shift
  dpkg --root="$r" --log="$r/dpkg.log" --force-not-root --force-script-chrootless --force-depends --auto-deconfigure "$@"
}
new_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers"
  touch "$1/var/lib/dpkg/status"
}
expect_installed() {
  local r=$1
  local state
  for p in rsa-file-crypt rsa-file-crypt-cli; do
    state=$(dpkg-query --root="$r" -W -f='${db:Status-Abbrev}${Version}' "$p" 2>/dev/null || true)
    [ "$state" = "ii $version" ] || fail "$2: $p is '$state' in the scratch database, not installed at $version"
  done
  [ "$(dpkg-query --root="$r" -S /usr/bin/rsa-file-crypt-cli | cut -d: -f1)" = rsa-file-crypt-cli ] ||
    fail "$2: /usr/bin/rsa-file-crypt-cli does not belong to rsa-file-crypt-cli"
  for f in usr/bin/rsa-file-crypt usr/bin/rsa-file-crypt-cli usr/share/man/man1/rsa-file-crypt-cli.1.gz; do
    [ -f "$r/$f" ] || fail "$2: $f is missing after the installation"
  done
}
fresh=$work/fresh
new_root "$fresh"
scratch_dpkg "$fresh" -i "$gui_deb" "$cli_deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg could not install both packages together (above)"; }
expect_installed "$fresh" "fresh installation"

echo "== upgrading from the 1.0.0 layout"
# 1.0.0's single package, reduced to its file list: the command-line program
# and its man page now move to rsa-file-crypt-cli.
old=$work/old-1.0.0
for f in usr/bin/rsa-file-crypt usr/bin/rsa-file-crypt-cli usr/share/applications/rsa-file-crypt.desktop \
         usr/share/man/man1/rsa-file-crypt.1.gz usr/share/man/man1/rsa-file-crypt-cli.1.gz; do
  mkdir -p "$old/$(dirname "$f")"
  echo "1.0.0 $f" >"$old/$f"
done
mkdir "$old/DEBIAN"
cat >"$old/DEBIAN/control" <<EOF
Package: rsa-file-crypt
Version: 1.0.0
Architecture: $arch
Maintainer: The rsa-file-crypt developers <maintainers@rsa-file-crypt.invalid>
Description: stand-in for 1.0.0, which held both programs
EOF
dpkg-deb --root-owner-group -Zgzip --build "$old" "$work/old.deb" >/dev/null
upgrade=$work/upgrade
new_root "$upgrade"
scratch_dpkg "$upgrade" -i "$work/old.deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg could not install the 1.0.0 stand-in (above)"; }
# The command-line package first: it takes files the old package still owns.
scratch_dpkg "$upgrade" -i "$cli_deb" "$gui_deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg could not upgrade from 1.0.0 (above)"; }
expect_installed "$upgrade" "upgrade from 1.0.0"
for f in usr/bin/rsa-file-crypt-cli usr/share/man/man1/rsa-file-crypt-cli.1.gz; do
  cmp -s "$upgrade/$f" "$work/cli/$f" || fail "upgrade from 1.0.0 left 1.0.0's $f"
done

echo "== reproducibility: a second build in another path gives the same .deb files"
again_status=0
wait "$again_pid" || again_status=$?
again_pid=
if [ "$again_status" != 0 ]; then
  tail -n 40 "$work/again.log" >&2
  fail "the second build (for the comparison) failed (last lines above)"
fi
compare_status=0
"$root/scripts/compare_debs.sh" "$dist" "$(dirname "$again")" || compare_status=$?
[ "$compare_status" = 0 ] || fail "the packages are not reproducible: two builds from copies of the tree in $src and $again differ (above)"

echo "== packages in dist/ ($((SECONDS - start)) s)"
ls -l "$dist"
