#!/usr/bin/env bash
# Installs the Debian packages that are missing for the given set:
#   install-deps.sh run    what building and starting the program needs
#   install-deps.sh test   that, plus what the tests (the desktop program on a virtual X server among
#                          them), sanitizers, fuzzers and benchmarks need
#   install-deps.sh bench  that, plus the tools the benchmark compares against
#   install-deps.sh screenshot  that of run, plus a virtual X server and ImageMagick
#   install-deps.sh package  that of run, plus what building and checking the Debian packages needs
set -euo pipefail

set_name=${1:-run}
packages=(g++ cmake ninja-build pkg-config libssl-dev qt6-base-dev fonts-dejavu-core)
case "$set_name" in
  run) ;;
  test) packages+=(openssl libgtest-dev libbenchmark-dev clang libclang-rt-14-dev desktop-file-utils appstream groff-base xxd
                   strace python3 xvfb xauth xdotool x11-utils zsh bash-completion fuse3 libfuse3-dev clang-format clang-tidy
                   dbus-daemon at-spi2-core python3-pyatspi) ;;
  bench) packages+=(openssl libbenchmark-dev age python3 xvfb) ;;
  screenshot) packages+=(xvfb xauth imagemagick x11-utils) ;;
  # The rest of debian/control's Build-Depends is in the run set; scripts/package.sh
  # checks them all with dpkg-checkbuilddeps before it builds.
  package) packages+=(qt6-base-dev-tools dpkg-dev debhelper fakeroot lintian appstream desktop-file-utils binutils git) ;;
  *) echo "usage: $0 run|test|bench|screenshot|package" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "These packages are missing: ${missing[*]}" >&2
    echo "There is no sudo here: as root, run  apt-get install ${missing[*]}  and start this again." >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
