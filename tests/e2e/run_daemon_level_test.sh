#!/usr/bin/env bash
# The run script's log level: the daemon's default unless one is asked for
# with TARN_LOG_LEVEL; a settings file that says more than the level is left
# alone. A stand-in daemon prints the settings file it was started with.
set -euo pipefail
SCRIPT=$1
CHECK=$2 # the build's bin/tarn_folder_check
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/build/bin" "$T/build/lib"
printf '#!/bin/sh\ncat "$QOA_ROOT/var/opt/qo_agent/am/qo_am.ini"\n' > "$T/build/bin/tarn"
chmod +x "$T/build/bin/tarn"
cp "$CHECK" "$T/build/bin/tarn_folder_check"
: > "$T/build/lib/feature_set_mapping.cfg"
INI=$T/root/var/opt/qo_agent/am/qo_am.ini
fails=0
check() { # name, expected settings line, environment for the run...
  local name=$1 want=$2 got
  shift 2
  got=$(env "$@" bash "$SCRIPT" "$T/build" "$T/root" 2> /dev/null) || got="(failed: $?)"
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: got '$got', want '$want'"
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}
check "a fresh root runs at the default level" main=debug_level=5
check "the trace level when asked for" main=debug_level=6 TARN_LOG_LEVEL=6
printf 'main=debug_level=8\n' > "$INI"
check "a level written by the caller is kept" main=debug_level=8
check "and changed when one is asked for" main=debug_level=7 TARN_LOG_LEVEL=7
printf 'main=debug_level=6,tarn_log_file_count=3\n' > "$INI"
check "a settings file that says more is kept" main=debug_level=6,tarn_log_file_count=3 TARN_LOG_LEVEL=5
check "a level out of range is refused" "(failed: 2)" TARN_LOG_LEVEL=9
exit $((fails > 0))
