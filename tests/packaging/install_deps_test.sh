#!/usr/bin/env bash
# The set-up script installs what is missing with apt-get: directly as root,
# through sudo as a user who has it, and as a user without sudo it installs
# nothing and says what to install. dpkg-query, apt-get and sudo are stand-ins
# on PATH that record how they were called; no package is touched.
# Usage: install_deps_test.sh INSTALL-DEPS-SCRIPT. Exit 77 (skipped) without setpriv.
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/bin-sudo"
# Every package is missing.
printf '#!/bin/sh\necho not-installed\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\necho "sudo $1" >>"%s/calls"\nexec "$@"\n' "$work" >"$work/bin-sudo/sudo"
chmod 0755 "$work"/bin/* "$work"/bin-sudo/*
touch "$work/calls"
chmod 0666 "$work/calls"
base_path=$work/bin:/usr/bin:/bin

failures=0
check() {  # name, expected status, expected calls (a regex over all calls, one line), output regex, then the command
  local name=$1 want_status=$2 want_calls=$3 want_output=$4 status=0 output calls
  shift 4
  : >"$work/calls"
  output=$("$@" 2>&1) || status=$?
  calls=$(tr '\n' '|' <"$work/calls")
  if [ "$status" -ne "$want_status" ] || ! [[ $calls =~ $want_calls ]] || ! [[ $output =~ $want_output ]]; then
    echo "FAIL [$name]: status $status, calls '$calls', output:"; echo "$output"; failures=$((failures + 1))
  else
    echo "ok [$name]"
  fi
}

if [ "$(id -u)" -eq 0 ]; then
  # sudo must not be in the way for root, even where none is installed.
  check root-without-sudo 0 '^apt-get update -q\|apt-get install -y -q --no-install-recommends g\+\+ .*\|$' 'Installing missing' \
    env PATH="$base_path" bash "$script" run
fi
if ! command -v setpriv >/dev/null || [ "$(id -u)" -ne 0 ]; then
  echo "the user cases need setpriv and root, to run as another user"
  [ "$failures" -eq 0 ] && exit 77 || exit 1
fi
as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! "${as_user[@]}" test -r "$script"; then
  echo "the other user cannot read $script (a checkout in a private folder): the user cases are left out"
  [ "$failures" -eq 0 ] && exit 0 || exit 1
fi
check user-with-sudo 0 '^sudo apt-get\|apt-get update -q\|sudo apt-get\|apt-get install .*\|$' 'Installing missing' \
  "${as_user[@]}" env PATH="$work/bin-sudo:$base_path" bash "$script" run
check user-without-sudo 1 '^$' 'missing: g\+\+ .*apt-get install g\+\+' \
  "${as_user[@]}" env PATH="$base_path" bash "$script" run
[ "$failures" -eq 0 ]
