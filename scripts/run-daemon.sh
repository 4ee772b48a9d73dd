#!/usr/bin/env bash
# Lays a local root for the daemon and runs it in the foreground on it.
#   run-daemon.sh BUILD_DIR ROOT_DIR [extra tarn options]
# The root mirrors the installed layout under ROOT_DIR (QOA_ROOT): the library
# folder ROOT/opt/qo_agent/lib holds the modules and the OpenSSL files, the
# working folder ROOT/var/opt/qo_agent/am the mapping, settings and logs.
# TARN_MAPPING_CFG names another enciphered mapping to use (tests, and
# BUILD/lib/e2e/feature_set_mapping.cfg for the whole protection road).
# TARN_PATTERNS names a folder of pattern files for the scan engine: they are
# copied into ROOT/var/opt/qo_agent/patterns ("../patterns" of the working
# folder), which the command channel links into the working folder.
# TARN_LOG_LEVEL (0 to 8) is the daemon's debug level; unset, the daemon's
# default 5. Level 6 turns on the active-content scanner's step trace, which
# is large (up to 256 KiB of log per scanned file) and slows scans down.
# The level goes into the settings file's "main" line: written when the file
# is missing, or when TARN_LOG_LEVEL is given and the file holds nothing but
# such a line; a settings file that says more is left as it is.
# While another daemon runs on the root's working folder the script changes
# nothing and exits with status 1.
set -euo pipefail
# The daemon refuses folders that group or others may write: they are made
# 0755 whatever the caller's umask, which still decides the files' modes.
mkdirs() { (umask 022; mkdir -p "$@"); }
BUILD=$(cd "$1" && pwd)
mkdirs "$2"
ROOT=$(cd "$2" && pwd)
shift 2

LIB=$ROOT/opt/qo_agent/lib
WORK=$ROOT/var/opt/qo_agent/am
mkdirs "$LIB" "$WORK" "$ROOT/var/opt/qo_agent/guests"

# One daemon per working folder: a running daemon holds the lock of the
# folder (an flock on its .tarn.lock, which only the daemon's user can open). Taken here,
# before anything the running one uses is laid anew, and held on descriptor
# 9 into the daemon, which takes it over.
. "$(dirname "${BASH_SOURCE[0]}")/work-lock.sh"
rc=0
tarn_work_lock "$WORK" || rc=$?
if [ "$rc" = 1 ] && [ "$TARN_LOCK_BY_DAEMON" = 1 ]; then
  echo "run-daemon.sh: another daemon is running on $WORK; not starting.${TARN_LOCK_WHY:+ $TARN_LOCK_WHY.}" >&2
  exit 1
elif [ "$rc" = 1 ]; then
  echo "run-daemon.sh: the lock of $WORK is held by another process; not starting. $TARN_LOCK_WHY." >&2
  exit 1
elif [ "$rc" != 0 ]; then
  echo "run-daemon.sh: $TARN_LOCK_WHY; not starting." >&2
  exit 1
fi

for f in "$BUILD"/lib/*.so "$BUILD"/lib/*.cnf; do
  [ -e "$f" ] && ln -sf "$f" "$LIB/$(basename "$f")"
done
cp -f "${TARN_MAPPING_CFG:-$BUILD/lib/feature_set_mapping.cfg}" "$WORK/feature_set_mapping.cfg"
# It decides what the daemon loads, which reads no mapping others may write.
chmod 644 "$WORK/feature_set_mapping.cfg"
if [ -n "${TARN_PATTERNS:-}" ]; then
  mkdirs "$ROOT/var/opt/qo_agent/patterns"
  find "$TARN_PATTERNS" -maxdepth 1 -type f ! -name README -exec cp -f {} "$ROOT/var/opt/qo_agent/patterns/" \;
fi
LEVEL=${TARN_LOG_LEVEL:-5}
case $LEVEL in
  [0-8]) ;;
  *) echo "run-daemon.sh: TARN_LOG_LEVEL must be 0 to 8, not '$LEVEL'" >&2; exit 2 ;;
esac
INI=$WORK/qo_am.ini
# A settings file of this script's own form is just one level line.
ours() { [ "$(wc -l < "$INI")" -le 1 ] && grep -qx 'main=debug_level=[0-8]' "$INI"; }
if [ ! -f "$INI" ] || { [ -n "${TARN_LOG_LEVEL:-}" ] && ours; }; then
  printf 'main=debug_level=%s\n' "$LEVEL" > "$INI"
fi

echo "tarn: root $ROOT, logs in $WORK/qo_am.log; Ctrl-C stops it." >&2
export QOA_ROOT=$ROOT
exec "$BUILD/bin/tarn" -n "$@"
