#!/usr/bin/env bash
# scripts/lint.sh on a small tree of its own, two sources that share a
# header: it must pass clean code, and fail, naming the place, on a line
# clang-format would write otherwise, on a clang-tidy finding (printed once,
# though both sources include the header it is in) and on a source that
# does not compile.
# Usage: lint_test.sh PROJECT_SOURCE_DIR
set -euo pipefail
project=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The lint script and its configuration beside core/shared.hpp, core/one.cpp
# and cli/two.cpp, as clang-format writes them; `change` then alters one thing.
make_tree() {
  local tree=$1 change=$2
  mkdir -p "$tree"/{scripts,core,cli,ui,tests,bench,fuzz,build/lint}
  cp "$project/scripts/lint.sh" "$tree/scripts/"
  cp "$project/.clang-format" "$project/.clang-tidy" "$tree/"
  printf '#pragma once\n\ninline int twice(int n) { return 2 * n; }\n' >"$tree/core/shared.hpp"
  printf '#include "shared.hpp"\n\nint one() { return twice(1); }\n' >"$tree/core/one.cpp"
  printf '#include "shared.hpp"\n\nint two() { return twice(2); }\n' >"$tree/cli/two.cpp"
  (cd "$tree" && clang-format -i core/shared.hpp core/one.cpp cli/two.cpp)
  case $change in
    none) ;;
    format) printf 'int three() {return twice(3);}\n' >>"$tree/core/one.cpp" ;;
    tidy) printf '#include <cstring>\n\ninline char* reason(int e) { return std::strerror(e); }\n' \
            >>"$tree/core/shared.hpp" ;;
    broken) printf 'int three() { return thrice(3); }\n' >>"$tree/cli/two.cpp" ;;
  esac
  local entries=() source
  for source in core/one.cpp cli/two.cpp; do
    entries+=("{\"directory\": \"$tree/build/lint\", \"file\": \"$tree/$source\",
                \"command\": \"clang++ -std=c++20 -I$tree/core -c $tree/$source -o /dev/null\"}")
  done
  (IFS=,; printf '[%s]\n' "${entries[*]}") >"$tree/build/lint/compile_commands.json"
}

# check NAME CHANGE STATUS [PATTERN COUNT]...: lint.sh on a tree with CHANGE ends with STATUS, and
# its output has each PATTERN (an extended regular expression) on COUNT lines.
check() {
  local name=$1 change=$2 want=$3
  shift 3
  local tree="$work/$name" status=0
  make_tree "$tree" "$change"
  LINT_BUILD="$tree/build/lint" JOBS=2 bash "$tree/scripts/lint.sh" >"$tree/out" 2>&1 || status=$?
  local problems=()
  [ "$status" -eq "$want" ] || problems+=("exit status $status, not $want")
  while [ $# -gt 0 ]; do
    local seen
    seen=$(grep -cE -- "$1" "$tree/out" || true)
    [ "$seen" -eq "$2" ] || problems+=("$seen lines, not $2, match: $1")
    shift 2
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok [$name]"
  else
    echo "FAIL [$name]: $(IFS=';'; echo "${problems[*]}")"
    sed 's/^/    /' "$tree/out"
    failures=$((failures + 1))
  fi
}

check clean none 0 '^clang-format: no findings$' 1 '^clang-tidy: no findings in 2 sources$' 1
check format format 1 '^core/one\.cpp:4$' 1 '^clang-format: [0-9]+ places in 1 of 3 files' 1 \
  '^clang-tidy: no findings' 1
check tidy tidy 1 '^core/shared\.hpp:[0-9]+:[0-9]+: warning: .*\[concurrency-mt-unsafe\]$' 1 \
  '^ +1 concurrency-mt-unsafe$' 1 '^clang-format: no findings$' 1
check broken broken 1 "^cli/two\.cpp:4:[0-9]+: error: .*'thrice'.*\[clang-diagnostic-error\]$" 1

[ "$failures" -eq 0 ]
