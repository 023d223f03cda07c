#!/usr/bin/env bash
# The C++ code as its format and its linter want it (a stage of scripts/test.sh):
#   1. clang-format --dry-run -Werror on every C++ file of core, cli, ui, tests, bench, fuzz and
#      scripts (.clang-format at the root);
#   2. clang-tidy (.clang-tidy at the root) on the sources of core, cli and ui, from the compile
#      commands of a clang build folder of its own, build/lint, configured but not built
#      (LINT_BUILD=DIR takes those of a configured build instead), JOBS at once (default: the
#      number of processors).
# Each finding is printed once, however many files include the header it is in, and counted by
# check. Exit status: 0 when neither finds anything, 1 when either does, 2 when a tool is missing
# or fails.
#   lint.sh --format   writes those same files as clang-format wants them, and checks nothing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LINT_BUILD:-$root/build/lint}
jobs=${JOBS:-$(nproc)}
mode=check
tools=(clang-format clang-tidy run-clang-tidy)
case "${1:-}" in
  "") ;;
  --format) mode=format; tools=(clang-format) ;;
  *) echo "usage: $0 [--format]" >&2; exit 2 ;;
esac
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "lint: needs $tool (scripts/install-deps.sh test)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

(cd "$root" && find core cli ui tests bench fuzz scripts -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
  sort -z) > "$work/files"
if [ "$mode" = format ]; then
  (cd "$root" && xargs -0 -n 16 -P "$jobs" clang-format -i < "$work/files")
  echo "clang-format: wrote $(tr -cd '\0' < "$work/files" | wc -c) files as it wants them"
  exit 0
fi

echo "== clang-format"
format_status=0
(cd "$root" && xargs -0 -n 16 -P "$jobs" clang-format --dry-run -Werror < "$work/files") > "$work/format" 2>&1 ||
  format_status=$?
format_places=$(grep -c -- '-Wclang-format-violations' "$work/format" || true)
format_files=$({ grep -- '-Wclang-format-violations' "$work/format" || true; } | cut -d: -f1 | sort -u | wc -l)
if [ "$format_places" -gt 0 ]; then
  grep -- '-Wclang-format-violations' "$work/format" | cut -d: -f1-2 | sort -t: -k1,1 -k2,2n | uniq
  echo "clang-format: $format_places places in $format_files of $(tr -cd '\0' < "$work/files" | wc -c) files" \
       "are not as clang-format would write them (clang-format -i FILE writes one so, $0 --format all)"
  status=1
elif [ "$format_status" -ne 0 ]; then
  tail -20 "$work/format" >&2
  echo "lint: clang-format failed (status $format_status)" >&2
  exit 2
else
  echo "clang-format: no findings"
fi

echo "== clang-tidy"
if [ -z "${LINT_BUILD:-}" ]; then
  # Its own folder, configured again each time so that new sources are in its compile commands.
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
elif [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build has no compile_commands.json" >&2
  exit 2
fi
root_re=$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
sources=$(grep -cE "\"file\": \"$root_re/(core|cli|ui)/.*\\.cpp\"" "$build/compile_commands.json" || true)
if [ "$sources" -eq 0 ]; then
  echo "lint: $build/compile_commands.json names no source of core, cli or ui" >&2
  exit 2
fi
tidy_status=0
run-clang-tidy -quiet -p "$build" -j "$jobs" "^$root_re/(core|cli|ui)/.*\\.cpp\$" > "$work/tidy" 2>&1 || tidy_status=$?
# "FILE:LINE:COLUMN: warning: TEXT [CHECK]", and the compiler's own errors, once each; without
# the colours run-clang-tidy asks for.
sed -E 's/\x1b\[[0-9;]*m//g' "$work/tidy" | grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error): .*\[[^]]+\]$' |
  sort -u > "$work/findings" || true
if [ -s "$work/findings" ]; then
  sed "s|^$root/||" "$work/findings"
  echo "clang-tidy: $(wc -l < "$work/findings") findings in $sources sources, by check:"
  sed -E 's/.*\[([^]]+)\]$/\1/' "$work/findings" | sort | uniq -c | sort -rn
  status=1
elif [ "$tidy_status" -ne 0 ]; then
  # It failed without a finding to show: say what it said.
  tail -20 "$work/tidy" >&2
  echo "lint: run-clang-tidy failed (status $tidy_status)" >&2
  exit 2
else
  echo "clang-tidy: no findings in $sources sources"
fi
exit "$status"
