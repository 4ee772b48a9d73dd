#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test in that build.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${TARN_TEST_BUILD:-$ROOT/build-asan}
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

# ccache, when installed, makes rebuilds in other checkouts of the tree cheap.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_SANITIZE=ON -DTARN_BENCH=ON "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# One suppression file per area under tests/sanitizer, merged for the run.
cat tests/sanitizer/*.lsan.supp > "$BUILD/lsan.supp" 2>/dev/null || : > "$BUILD/lsan.supp"
export LSAN_OPTIONS="suppressions=$BUILD/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# GLib keeps per-thread slice caches that look like leaks once pool threads end.
export G_SLICE=always-malloc

cd "$BUILD"
ctest -j "$JOBS" --output-on-failure --timeout 600 "$@"
