#!/usr/bin/env bash
# Builds everything and runs the whole test suite (every build with the compiler's warnings as
# errors):
#   0. the format and clang-tidy's checks of the C++ code (scripts/lint.sh);
#   1. the g++ build: core tests, window tests (offscreen), benchmark smoke run,
#      and the quick sweep of injected faults through its programs
#      (scripts/fault_sweep.py; the whole sweep with --full-sweep or FAULT_SWEEP=full);
#   2. a clang build under AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer: the core tests again, the two file-level fuzz targets for
#      FUZZ_SECONDS each (default 60), and the content cipher target for a
#      million inputs;
#   3. a clang build under ThreadSanitizer: the core and window tests again
#      (Qt's own libraries are not instrumented; tests/tsan.supp leaves them out);
#   4. the Debian packages, built into dist/ and checked (scripts/package.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
for arg in "$@"; do
  case "$arg" in
    --full-sweep) FAULT_SWEEP=full ;;
    *) echo "usage: $0 [--full-sweep]" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh" test

echo "== lint"
# Like the sweep's, its findings do not stop the stages after it.
lint_status=0
"$root/scripts/lint.sh" || lint_status=$?

echo "== g++ build"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_BENCH=ON -DFILECRYPT_WERROR=ON >/dev/null
cmake --build "$root/build/test" -j "$jobs"
ctest --test-dir "$root/build/test" -j "$jobs" --output-on-failure

echo "== injected faults"
# Violations do not stop the stages after this one; the script fails at its end, and says why.
sweep_status=0
python3 "$root/scripts/fault_sweep.py" --build "$root/build/test" --report "$root/build/test/fault-sweep.json" \
  $([ "${FAULT_SWEEP:-quick}" = full ] && echo --full) || sweep_status=$?

echo "== clang build with sanitizers, and fuzzing"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFILECRYPT_SANITIZE=ON -DFILECRYPT_FUZZ=ON -DFILECRYPT_UI=OFF -DFILECRYPT_FUZZ_SECONDS="${FUZZ_SECONDS:-60}" \
  -DFILECRYPT_WERROR=ON >/dev/null
cmake --build "$root/build/sanitize" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/sanitize" -j "$jobs" --output-on-failure

echo "== clang build with ThreadSanitizer"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFILECRYPT_TSAN=ON -DFILECRYPT_WERROR=ON >/dev/null
cmake --build "$root/build/tsan" -j "$jobs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" ctest --test-dir "$root/build/tsan" -j "$jobs" --output-on-failure

echo "== packages"
"$root/scripts/package.sh"

if [ "$lint_status" -ne 0 ]; then
  if [ "$lint_status" -eq 1 ]; then
    echo "FAILED: the C++ code is not as clang-format or clang-tidy want it: see \"== lint\" above" >&2
  else
    echo "FAILED: scripts/lint.sh could not run (status $lint_status): see \"== lint\" above" >&2
  fi
fi
if [ "$sweep_status" -ne 0 ]; then
  if [ "$sweep_status" -eq 1 ]; then
    echo "FAILED: the sweep of injected faults found violations: see \"== injected faults\" above (each with the" \
         "command that repeats it), and build/test/fault-sweep.json" >&2
  else
    echo "FAILED: the sweep of injected faults could not run (status $sweep_status): see \"== injected faults\" above" >&2
  fi
fi
if [ "$lint_status" -ne 0 ] || [ "$sweep_status" -ne 0 ]; then exit 1; fi
