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
. "$(dirname "${BASH_SOURCE[0]}")/work-lock.sh"
GIVEN=$2
refuse() {
  echo "run-daemon.sh: $1; not starting." >&2
  tarn_whose run-daemon.sh "$GIVEN" >&2
  exit 1
}
BUILD=$(cd "$1" && pwd)
# The build's own folder rule judges (the daemon's code).
TARN_FOLDER_CHECK=$BUILD/bin/tarn_folder_check
[ -x "$TARN_FOLDER_CHECK" ] ||
  refuse "$TARN_FOLDER_CHECK is missing: build it (cmake --build $BUILD --target tarn_folder_check)"
# The root's folders are made (mode 755) only where the path to them passes
# the daemon's folder rule, and each folder is judged by it before anything
# is written there: another user's link or folder on the way would lead
# what this script writes, as its user, wherever they chose.
# A folder refused on the way is first the start's to judge: its fixed
# parent found open is replaced (the daemon's own advice, whether or not
# the working folder stands in it), never closed in place with what others
# left in it, and nothing is made in it meanwhile.
for f in "$2/opt/qo_agent/lib" "$2/var/opt/qo_agent/am" "$2/var/opt/qo_agent/guests"; do
  why=$(tarn_make_folder "$f") && continue
  start=$(tarn_start_refusal "$2")
  [ -n "$start" ] || refuse "the folder $why"
  sed 's/^/run-daemon.sh: /' <<< "$start" >&2
  exit 1
done
ROOT=$(cd "$2" && pwd)
shift 2

LIB=$ROOT/opt/qo_agent/lib
WORK=$ROOT/var/opt/qo_agent/am
PATTERNS=$ROOT/var/opt/qo_agent/patterns

# The root's folders and the files in them as the daemon will judge them at
# its start, each for what it is to it: its own whole refusal and advice, so
# that the one command it gives, pasted, leads to a start.
why=$(tarn_start_refusal "$ROOT")
if [ -n "$why" ]; then
  sed 's/^/run-daemon.sh: /' <<< "$why" >&2
  exit 1
fi

# One daemon per working folder: a running daemon holds the lock of the
# folder (an flock on its .tarn.lock, which only the daemon's user can open). Taken here,
# before anything the running one uses is laid anew, and held on descriptor
# 9 into the daemon, which takes it over.
rc=0
tarn_work_lock "$WORK" || rc=$?
if [ "$rc" != 0 ]; then
  tarn_lock_refusal run-daemon.sh "$rc" "$WORK" "$WORK" >&2
  tarn_whose run-daemon.sh "$ROOT" >&2
  exit 1
fi

# Each folder written in is judged first; each file is laid anew, mode 644
# whatever the umask: what stood at its name (a link too) is replaced, not
# written through, and the daemon reads no settings, mapping or patterns
# that others may write.
lay() { install -T -m 644 -- "$1" "$2"; }
lay_root() {
  local f why
  why=$(tarn_folder_refusal "$LIB")
  [ -z "$why" ] || refuse "the folder $why"
  if [ -n "${TARN_PATTERNS:-}" ]; then
    why=$(tarn_make_folder "$PATTERNS" && tarn_folder_refusal "$PATTERNS") || true
    [ -z "$why" ] || refuse "the folder $why"
  fi
  # One ln for all: a process or two a link made the start take seconds.
  local links=()
  for f in "$BUILD"/lib/*.so "$BUILD"/lib/*.cnf; do
    [ ! -e "$f" ] || links+=("$f")
  done
  [ "${#links[@]}" = 0 ] || ln -sfn -t "$LIB" -- "${links[@]}"
  lay "${TARN_MAPPING_CFG:-$BUILD/lib/feature_set_mapping.cfg}" "$WORK/feature_set_mapping.cfg"
  if [ -n "${TARN_PATTERNS:-}" ]; then
    find "$TARN_PATTERNS" -maxdepth 1 -type f ! -name README -exec install -m 644 -t "$PATTERNS" -- {} +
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
    printf 'main=debug_level=%s\n' "$LEVEL" | lay /dev/stdin "$INI"
  fi
}
# Run by programs that do not get the lock's descriptor: the daemon alone
# takes it over (one left running would hold up every later start).
lay_root 9>&-

echo "tarn: root $ROOT, logs in $WORK/qo_am.log; Ctrl-C stops it." >&2
export QOA_ROOT=$ROOT
exec "$BUILD/bin/tarn" -n "$@"
