# Sourced by run.sh and run-daemon.sh: the daemon's lock on a working folder.
# tarn_work_lock FOLDER holds the lock on descriptor 9 (status 0), or says
# that another daemon holds it (status 1). The lock is an flock on
# FOLDER/.tarn.lock, a file only root (the daemon's user) can open: made here
# with mode 0600 when missing, never through a link, and made anew when it
# is anything else (another user could hold that open). A descriptor 9
# inherited on that file through which the lock is held (run.sh hands it to
# run-daemon.sh) is kept; the daemon takes it over in turn.
tarn_work_lock() {
  local lock=$1/.tarn.lock
  if [ -e /dev/fd/9 ] && [ /dev/fd/9 -ef "$lock" ] && [ ! -L "$lock" ] && flock -n 9; then
    return 0
  fi
  if [ -L "$lock" ] || { [ -e "$lock" ] && { [ ! -f "$lock" ] || [ ! -O "$lock" ] ||
       [ "$(stat -c %h "$lock")" != 1 ] || [ $((8#$(stat -c %a "$lock") & 8#077)) != 0 ]; }; }; then
    echo "lock file $lock is not the daemon's own: made anew" >&2
    rm -rf -- "$lock"
  fi
  # noclobber: created afresh or not at all, never through a link.
  (umask 077; set -C; : > "$lock") 2>/dev/null || true
  if [ -L "$lock" ]; then
    echo "lock file $lock is a link: not taken" >&2
    return 1
  fi
  exec 9<"$lock"
  flock -n 9
}
