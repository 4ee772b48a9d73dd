# Sourced by run.sh and run-daemon.sh: the daemon's lock on a working folder,
# with the daemon's own rules (src/tarn_work_lock.h).
# tarn_work_lock FOLDER holds the lock on descriptor 9 (status 0), finds that
# another daemon holds it (status 1; TARN_LOCK_WHY then says what to mend of
# its lock file, when anything), or refuses (status 2) and says why in
# TARN_LOCK_WHY: a folder that another user owns or that group or others may
# write, or something at FOLDER/.tarn.lock that is not the lock file (a
# regular file of this user, mode 0600, one name) and that no daemon holds.
# The verdicts and their texts are the daemon's own (the unit test of the
# work lock holds both to the same table). The lock file is made here when
# missing, never through a link; nothing else is ever removed or replaced. A descriptor 9 inherited on that file through which the lock is
# held (run.sh hands it to run-daemon.sh) is kept; the daemon takes it over
# in turn.
tarn_work_lock() {
  local dir=$1 lock=$1/.tarn.lock owner= mode= links= me kind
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
  # What stands at the name, in the daemon's words.
  kind=
  if [ -L "$lock" ]; then kind="a symbolic link"
  elif [ -d "$lock" ]; then kind="a folder"
  elif [ -p "$lock" ]; then kind="a FIFO"
  elif [ -S "$lock" ]; then kind="a socket"
  elif [ -e "$lock" ] && [ ! -f "$lock" ]; then kind="a device"
  elif [ -f "$lock" ]; then
    read -r owner mode links < <(stat -c '%u %a %h' -- "$lock")
    if [ "$owner" != "$me" ] && [ "$me" != 0 ]; then
      TARN_LOCK_WHY="$lock belongs to uid $owner and this start runs as uid $me"
      return 2
    fi
    if [ "$owner" != "$me" ]; then kind="a file of another user (uid $owner)"
    elif (( 8#$mode & 8#077 )); then kind="a file others may open (mode $mode)"
    elif [ "$links" != 1 ]; then kind="a file of $links names"
    fi
  fi
  if [ -n "$kind" ]; then
    # The lock's verdict first: a running daemon's lock file whose mode
    # or names were changed is still its lock.
    if [ -f "$lock" ] && [ ! -L "$lock" ] && ! ( exec 8<"$lock" && flock -n 8 ) 2>/dev/null \
       && ( exec 8<"$lock" ) 2>/dev/null; then
      if [ "$owner" != "$me" ]; then
        TARN_LOCK_WHY="$lock is $kind: leave it while that daemon runs; once it stopped, move it out of the way"
      elif (( 8#$mode & 8#077 )); then
        TARN_LOCK_WHY="$lock is $kind: make it the owner's only (chmod 600 $lock), do not move it"
      else
        TARN_LOCK_WHY="$lock is $kind: remove its other names, not this one"
      fi
      return 1
    fi
    TARN_LOCK_WHY="$lock is $kind, not the daemon's lock file: move it out of the way"
    return 2
  fi
  # noclobber: made afresh or not at all, never through a link.
  (umask 077; set -C; : > "$lock") 2>/dev/null || true
  if [ -L "$lock" ] || [ ! -f "$lock" ]; then
    TARN_LOCK_WHY="$lock kept changing while the lock was taken"
    return 2
  fi
  local err
  if ! err=$( { exec 9<"$lock"; } 2>&1 ); then
    TARN_LOCK_WHY="can not open $lock: ${err##*: }"
    return 2
  fi
  exec 9<"$lock"
  flock -n 9
}
