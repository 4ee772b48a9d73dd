#!/usr/bin/env bash
# Installs what is missing and builds everything twice: with AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan), with the test seams
# (libtarncommon answers to TARN_TEST_ACCOUNTS and TARN_TEST_HARDLINKS), and
# with ThreadSanitizer (build-tsan), without them as any build but a test one,
# where the tests that need them skip saying why. Runs every test in each
# build; arguments go to both ctest runs.
# TARN_TSAN_TESTS=off leaves the ThreadSanitizer build and run out.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${TARN_TEST_BUILD:-$ROOT/build-asan}
TSAN_BUILD=${TARN_TSAN_BUILD:-$ROOT/build-tsan}
TSAN_TESTS=${TARN_TSAN_TESTS:-all}
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

# ccache, when installed, makes rebuilds in other checkouts of the tree cheap:
# paths are hashed relative to the checkout, so a fresh clone elsewhere hits
# what another one compiled.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_SANITIZE=ON -DTARN_BENCH=ON -DTARN_TEST_SEAMS=ON "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
if [ "$TSAN_TESTS" != off ]; then
  cmake -S . -B "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_TSAN=ON -DTARN_BENCH=OFF -DTARN_TEST_SEAMS=OFF "${LAUNCHER[@]}" >/dev/null
  cmake --build "$TSAN_BUILD" -j "$JOBS"
fi

# GLib keeps per-thread slice caches that look like leaks once pool threads
# end, and that ThreadSanitizer sees handed between threads.
export G_SLICE=always-malloc

# One suppression file per area under tests/sanitizer, merged for the run.
cat tests/sanitizer/*.lsan.supp > "$BUILD/lsan.supp" 2>/dev/null || : > "$BUILD/lsan.supp"
rc=0
(
  export LSAN_OPTIONS="suppressions=$BUILD/lsan.supp:print_suppressions=0"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  cd "$BUILD"
  ctest -j "$JOBS" --output-on-failure --timeout 600 "$@"
) || rc=1

[ "$TSAN_TESTS" = off ] && exit $rc

# Reports go to files, one per process, so that those of daemons and helper
# programs whose output no test shows are seen too; any race found fails the
# run, whichever process it was in.
REPORTS=$TSAN_BUILD/tsan-reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
(
  export TSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/tsan.supp:second_deadlock_stack=1:log_path=$REPORTS/tsan"
  cd "$TSAN_BUILD"
  ctest -j "$JOBS" --output-on-failure --timeout 600 "$@"
) || rc=1
found=$(grep -l "WARNING: ThreadSanitizer" "$REPORTS"/tsan.* 2>/dev/null || true)
if [ -n "$found" ]; then
  echo "ThreadSanitizer reports (in $REPORTS):"
  for f in $found; do
    echo "---- $f"
    cat "$f"
  done
  rc=1
fi
exit $rc
