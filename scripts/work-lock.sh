# Sourced by run.sh and run-daemon.sh: the daemon's lock on a working folder,
# with the daemon's own rules (src/tarn_work_lock.h).
# tarn_work_lock FOLDER holds the lock on descriptor 9 (status 0), finds that
# another daemon holds it (status 1), or refuses (status 2) and says why in
# TARN_LOCK_WHY: a folder that another user owns or that group or others may
# write, or something at FOLDER/.tarn.lock that is not the lock file (a
# regular file of this user, mode 0600, one name). The lock file is made
# here when missing, never through a link; nothing else is ever removed or
# replaced. A descriptor 9 inherited on that file through which the lock is
# held (run.sh hands it to run-daemon.sh) is kept; the daemon takes it over
# in turn.
tarn_work_lock() {
  local dir=$1 lock=$1/.tarn.lock owner mode links me
  me=$(id -u)
  TARN_LOCK_WHY=
  if ! read -r owner mode < <(stat -L -c '%u %a' -- "$dir" 2>/dev/null); then
    TARN_LOCK_WHY="the folder $dir is missing"
    return 2
  fi
  if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
    TARN_LOCK_WHY="the folder $dir is owned by another user (uid $owner)"
    return 2
  fi
  if (( 8#$mode & 8#022 )); then
    TARN_LOCK_WHY="the folder $dir is writable by group or others (mode $mode)"
    return 2
  fi
  if [ -e /dev/fd/9 ] && [ /dev/fd/9 -ef "$lock" ] && [ ! -L "$lock" ] && flock -n 9; then
    return 0
  fi
  if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; then
    TARN_LOCK_WHY="$lock is not a regular file, not the daemon's lock file: move it out of the way"
    return 2
  fi
  if [ -e "$lock" ]; then
    read -r owner mode links < <(stat -c '%u %a %h' -- "$lock")
    if [ "$owner" != "$me" ] || (( 8#$mode & 8#077 )) || [ "$links" != 1 ]; then
      TARN_LOCK_WHY="$lock (uid $owner, mode $mode, $links names) is not the daemon's lock file: move it out of the way"
      return 2
    fi
  fi
  # noclobber: made afresh or not at all, never through a link.
  (umask 077; set -C; : > "$lock") 2>/dev/null || true
  if [ -L "$lock" ] || [ ! -f "$lock" ] || ! { exec 9<"$lock"; } 2>/dev/null; then
    TARN_LOCK_WHY="can not open $lock"
    return 2
  fi
  flock -n 9
}
