#!/usr/bin/env bash
# Builds everything and runs the whole test suite, in stages (every build with
# the compiler's warnings as errors):
#   0. the format and clang-tidy's checks of the C++ code (scripts/lint.sh);
#   1. the g++ build: core tests, window tests (offscreen), benchmark smoke run;
#   2. the quick sweep of injected faults through its programs
#      (scripts/fault_sweep.py; the whole sweep with --full-sweep or FAULT_SWEEP=full);
#   3. a clang build under AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer: the core tests again, the two file-level fuzz targets for
#      FUZZ_SECONDS each (default 60), and the content cipher target for a
#      million inputs;
#   4. a clang build under ThreadSanitizer: the core and window tests again
#      (Qt's own libraries are not instrumented; tests/tsan.supp leaves them out),
#      and the desktop program once more under a D-Bus session bus, as on a desktop;
#   5. the Debian packages, built into dist/ and checked (scripts/package.sh).
# A failed stage does not stop the stages after it. ctest's output is kept to
# what failed and its summary; each build folder keeps the whole log in
# ctest.log. The last line is the verdict: each stage with its outcome, and the time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
start=$SECONDS
for arg in "$@"; do
  case "$arg" in
    --full-sweep) FAULT_SWEEP=full ;;
    *) echo "usage: $0 [--full-sweep]" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh" test

outcomes=()
failed=0
# stage NAME COMMAND...: runs one stage and records how it ended; a command
# that prints "SKIPPED: reason" as its last line and exits 77 was skipped.
stage() {
  local name=$1 status=0
  shift
  echo "== $name"
  "$@" || status=$?
  case $status in
    0) outcomes+=("$name: passed${stage_detail:+ ($stage_detail)}") ;;
    77) outcomes+=("$name: skipped") ;;
    *) outcomes+=("$name: FAILED"); failed=1 ;;
  esac
  stage_detail=
}
stage_detail=

# ctest in build folder $1 (the rest are its arguments), printing only the
# failed tests' output and the summary; sets stage_detail to the counts.
run_ctest() {
  local dir=$1 status=0
  shift
  local log=$dir/${ctest_log:-ctest.log}
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" >"$log" 2>&1 || status=$?
  grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^Test project |^Internal ctest changing |^ *$' "$log" || true
  local total skipped
  total=$(grep -Eo 'out of [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+' || echo 0)
  skipped=$(grep -Ec '\*\*\*Skipped|\*\*\*Not Run' "$log" || true)
  stage_detail="$total tests"
  [ "$skipped" = 0 ] || stage_detail+=", $skipped skipped"
  return $status
}

gxx_tests() {
  cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_BENCH=ON -DFILECRYPT_WERROR=ON >/dev/null &&
    cmake --build "$root/build/test" -j "$jobs" &&
    run_ctest "$root/build/test"
}

fault_sweep() {
  [ -x "$root/build/test/cli/rsa-file-crypt-cli" ] || { echo "the g++ build did not finish"; return 1; }
  local status=0
  python3 "$root/scripts/fault_sweep.py" --build "$root/build/test" --report "$root/build/test/fault-sweep.json" \
    $([ "${FAULT_SWEEP:-quick}" = full ] && echo --full) || status=$?
  case $status in
    0) ;;
    1) echo "the sweep found violations: each is listed above with the command that repeats it;" \
            "see also build/test/fault-sweep.json" ;;
    *) echo "the sweep could not run (status $status)" ;;
  esac
  return $status
}

sanitizer_tests() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFILECRYPT_SANITIZE=ON -DFILECRYPT_FUZZ=ON -DFILECRYPT_UI=OFF -DFILECRYPT_FUZZ_SECONDS="${FUZZ_SECONDS:-60}" \
    -DFILECRYPT_WERROR=ON >/dev/null &&
    cmake --build "$root/build/sanitize" -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_ctest "$root/build/sanitize"
}

tsan_options="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
tsan_tests() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFILECRYPT_TSAN=ON -DFILECRYPT_WERROR=ON >/dev/null &&
    cmake --build "$root/build/tsan" -j "$jobs" &&
    TSAN_OPTIONS=$tsan_options run_ctest "$root/build/tsan"
}

# On a desktop, Qt talks to the session bus from a thread of its own.
tsan_desktop_with_session_bus() {
  [ -x "$root/build/tsan/ui/rsa-file-crypt" ] || { echo "the ThreadSanitizer build did not finish"; return 1; }
  command -v dbus-run-session >/dev/null || { echo "SKIPPED: dbus-run-session is not installed"; return 77; }
  TSAN_OPTIONS=$tsan_options ctest_log=ctest-session-bus.log dbus-run-session -- bash -c \
    "$(declare -f run_ctest); jobs=$jobs; run_ctest '$root/build/tsan' -R '^desktop_program_under_xvfb\$'"
}

stage "lint" "$root/scripts/lint.sh"
stage "g++ build and tests" gxx_tests
stage "injected faults" fault_sweep
stage "sanitizers and fuzzing" sanitizer_tests
stage "ThreadSanitizer" tsan_tests
stage "ThreadSanitizer, desktop program under a session bus" tsan_desktop_with_session_bus
stage "packages" "$root/scripts/package.sh"

elapsed=$((SECONDS - start))
verdict=$([ "$failed" -eq 0 ] && echo PASSED || echo FAILED)
summary=$(printf '%s; ' "${outcomes[@]}")
echo "$verdict in $((elapsed / 60))m$((elapsed % 60))s: ${summary%; }"
exit "$failed"
