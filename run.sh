#!/usr/bin/env bash
# Installs what is missing, makes an optimised build and runs the protection
# daemon in the foreground on a local root (./run), until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${TARN_RUN_BUILD:-$ROOT/build-release}

# Another user's checkout (root's): its build and its root are not this
# user's to write.
if [ ! -w "$ROOT" ] || { [ -e "$BUILD" ] && [ ! -w "$BUILD" ]; }; then
  (
    . scripts/work-lock.sh
    why=$(tarn_whose run.sh "$ROOT")
    echo "${why:-run.sh: $ROOT or $BUILD can not be written; not starting.}"
  ) >&2
  exit 1
fi

# A daemon already running on ./run keeps its working folder locked; say so
# before building anew the libraries it loads. The lock is only looked at
# here, in a shell of its own whose end lets it go: held on, it would pass
# to whatever the install and the build leave running (a service a package
# starts) and refuse every later start. run-daemon.sh takes it for the
# daemon; nothing else this script runs gets descriptor 9.
WORK=$ROOT/run/var/opt/qo_agent/am
if [ -d "$WORK" ] && command -v flock >/dev/null; then
  (
    . scripts/work-lock.sh
    rc=0
    tarn_look_at_lock "$WORK" || rc=$?
    # A build made before judges the root's folders by the daemon's own
    # code, each for what it is to the daemon (a build older than that
    # says nothing here; run-daemon.sh asks the new one).
    if [ "$rc" = 0 ] && [ -x "$BUILD/bin/tarn_folder_check" ]; then
      TARN_FOLDER_CHECK=$BUILD/bin/tarn_folder_check
      why=$(tarn_start_refusal "$ROOT/run" 2>/dev/null)
      if [ -n "$why" ]; then
        sed 's/^/run.sh: /' <<< "$why" >&2
        exit 1
      fi
    fi
    if [ "$rc" != 0 ]; then
      tarn_lock_refusal run.sh "$rc" "$ROOT/run" "$WORK" >&2
      exit 1
    fi
  )
fi

bash scripts/install-deps.sh 9>&-
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF -DTARN_BENCH=OFF >/dev/null 9>&-
cmake --build "$BUILD" -j "$(nproc)" 9>&-

if [ ! -x "$BUILD/bin/tarn" ]; then
  echo "The daemon tarn is not built yet: only the libraries and tools are." >&2
  exit 1
fi
exec bash scripts/run-daemon.sh "$BUILD" "$ROOT/run"
