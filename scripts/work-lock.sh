# Sourced by run.sh and run-daemon.sh: the daemon's lock on a working folder
# and its folder rule, asked of the build's bin/tarn_folder_check (the
# daemon's own code, src/tarn_work_lock.h and tarn_start_judge.h), named by
# TARN_FOLDER_CHECK. Nothing of the rule is copied here: before a build
# exists, run.sh only looks whether a daemon holds the lock
# (tarn_look_at_lock), which writes nothing.
#
# tarn_work_lock FOLDER holds the lock on descriptor 9 (status 0), finds that
# another daemon (a process of root or this user) holds it (status 1;
# TARN_LOCK_WHY then says what to do about its lock file, when anything;
# TARN_LOCK_BY_DAEMON is 0 when what holds it is no daemon but the process
# TARN_LOCK_WHY names, where the file could not be laid anew), or refuses
# (status 2) and says why in TARN_LOCK_WHY: a folder that fails the rule, or
# something at FOLDER/.tarn.lock that is not the lock file and that no
# process holds. The lock file is made when missing, never through a link;
# one held only by other users' processes the daemon's code lays anew
# (tarn_folder_check lock); nothing else is ever removed or replaced. A descriptor 9 inherited on that file through
# which the lock is held (a caller may hand it to run-daemon.sh) is kept;
# the daemon takes it over in turn.
tarn_work_lock() {
  local dir=$1 lock=$1/.tarn.lock rc=0
  TARN_LOCK_WHY=
  TARN_LOCK_BY_DAEMON=1
  if ! _tarn_have_check; then
    TARN_LOCK_WHY="the folder $dir can not be judged: $TARN_FOLDER_CHECK_MISSING"
    return 2
  fi
  TARN_LOCK_WHY=$("$TARN_FOLDER_CHECK" lock "$dir") || rc=$?
  case $rc in
    0) ;;
    1) return 1 ;;
    4) TARN_LOCK_BY_DAEMON=0; return 1 ;;
    *) return 2 ;;
  esac
  if [ -e /dev/fd/9 ] && [ /dev/fd/9 -ef "$lock" ] && [ ! -L "$lock" ] && flock -n 9; then
    return 0
  fi
  # The daemon's verdict said it is the lock file and free: taken here on
  # descriptor 9, unless another start took it meanwhile.
  if [ -L "$lock" ] || [ ! -f "$lock" ] || ! exec 9<"$lock"; then
    TARN_LOCK_WHY="$lock kept changing while the lock was taken"
    return 2
  fi
  flock -n 9
}

# tarn_look_at_lock FOLDER: before a build exists, only whether a process
# holds the lock of FOLDER (status 1, as tarn_work_lock says it); nothing is
# made, and only a regular file is opened, for reading (within a bound: a
# FIFO put there meanwhile holds nothing up; the daemon judges it later).
tarn_look_at_lock() {
  local lock=$1/.tarn.lock rc=0
  TARN_LOCK_WHY=
  TARN_LOCK_BY_DAEMON=1
  [ -f "$lock" ] && [ ! -L "$lock" ] || return 0
  timeout 5 bash -c 'flock -s -n -E 7 8 8<"$0"' "$lock" 2>/dev/null || rc=$?
  [ "$rc" != 7 ]
}

# The line of a start that did not take the lock, tarn_work_lock's status
# RC: tarn_lock_refusal PREFIX RC RUNNING-ON WORK (the daemon's words).
tarn_lock_refusal() {
  if [ "$2" = 1 ] && [ "$TARN_LOCK_BY_DAEMON" = 1 ]; then
    echo "$1: another daemon is running on $3; not starting.${TARN_LOCK_WHY:+ $TARN_LOCK_WHY.}"
  elif [ "$2" = 1 ]; then
    echo "$1: the lock of $4 is held by another process; not starting. $TARN_LOCK_WHY."
  else
    echo "$1: $TARN_LOCK_WHY; not starting."
  fi
}

# tarn_whose PREFIX FOLDER: for a user who is not root, where FOLDER is
# another user's (root's ./run, an installed daemon's), what to do.
tarn_whose() {
  local owner me
  me=$(id -u)
  owner=$(stat -c %u -- "$2" 2>/dev/null) || return 0
  [ "$me" != 0 ] && [ "$owner" != "$me" ] || return 0
  [ "$owner" = 0 ] && owner=root || owner="uid $owner"
  echo "$1: $2 is $owner's and this runs as uid $me: run it as $owner, or lay a root of your own (scripts/run-daemon.sh BUILD ROOT, or ./run.sh in a checkout of your own)."
}

# tarn_folder_refusal FOLDER: the daemon's folder rule (Modules/common
# tarn_folder_rule.h) in its words; prints nothing when the folder passes.
# A second argument 0 judges FOLDER as a folder on the way, as
# tarn_folder_path_refusal does.
tarn_folder_refusal() {
  local rule=folder info rc=0
  [ "${2:-1}" = 1 ] || rule=path
  if ! _tarn_have_check; then
    echo "$1 can not be judged: $TARN_FOLDER_CHECK_MISSING"
    return 0
  fi
  info=$("$TARN_FOLDER_CHECK" "$rule" "$1") || rc=$?
  if [ "$rc" -gt 1 ]; then
    echo "$1 can not be judged: $TARN_FOLDER_CHECK does not answer (status $rc)"
  elif [ -n "$info" ]; then
    printf '%s\n' "$info"
  fi
}

# tarn_folder_path_refusal FOLDER: the same for a folder to make a folder in
# (the daemon's tarn_folder_path_refusal): judged as one on the way, so a
# sticky /tmp passes.
tarn_folder_path_refusal() {
  tarn_folder_refusal "$1" 0
}

# tarn_start_refusal ROOT: the daemon's own judgement of its folders on the
# root ROOT, each with its role (the path table's folder, lib/, guests/, the
# working folder, ...), and of the files in them, as a start on it makes it:
# its whole refusal, one command for all (a folder open to others replaced,
# only the daemon's own files carried over), the last line ending "; not
# starting."; nothing when they pass, when only files fail (left to the
# daemon's start, once the script laid its own files anew), or when the
# working folder is missing and its fixed parent passes.
tarn_start_refusal() {
  if ! _tarn_have_check; then
    echo "the root $1 can not be judged: $TARN_FOLDER_CHECK_MISSING; not starting."
    return 0
  fi
  local out rc=0
  out=$("$TARN_FOLDER_CHECK" start "$1") || rc=$?
  # 5: the folders pass and only files fail. The run scripts lay their own
  # files (the mapping, the patterns, their settings) anew in any case; the
  # daemon's start judges the files again after that and says the same
  # refusal for what is left.
  # 7: the working folder is missing and nothing before it refuses; the
  # script lays it.
  [ "$rc" = 5 ] || [ "$rc" = 7 ] || [ -z "$out" ] || printf '%s\n' "$out"
}

_tarn_have_check() {
  TARN_FOLDER_CHECK_MISSING="the build's bin/tarn_folder_check is missing: build it (cmake --build BUILD --target tarn_folder_check)"
  [ -n "${TARN_FOLDER_CHECK:-}" ] && [ -x "$TARN_FOLDER_CHECK" ]
}

# tarn_make_folder FOLDER: makes FOLDER and each folder missing above it,
# mode 755 whatever the umask, as the daemon makes a folder it is given:
# the nearest one that exists is judged first as a folder on the way, so
# that nothing is made where another user could lead the path (their link,
# or a folder they may change). Prints why and fails when it refuses or a
# folder can not be made. A FOLDER that is there is left to be judged by
# what writes in it (tarn_folder_refusal).
tarn_make_folder() {
  local path=$1 at next why err
  [ "${path:0:1}" = / ] || path=$PWD/$path
  while [ "${#path}" -gt 1 ] && [ "${path%/}" != "$path" ]; do path=${path%/}; done
  while :; do
    at=$path
    while [ ! -e "$at" ] && [ ! -L "$at" ]; do _tarn_parent at "$at"; done
    [ "$at" != "$path" ] || return 0
    why=$(tarn_folder_path_refusal "$at")
    [ -z "$why" ] || { echo "$why"; return 1; }
    next=$path
    while _tarn_parent err "$next" && [ "$err" != "$at" ]; do next=$err; done
    # One level down at a time: whatever another process puts at the name
    # meanwhile is judged in turn, never made through.
    err=$(LC_ALL=C mkdir -m 755 -- "$next" 2>&1) && continue
    [ -e "$next" ] || [ -L "$next" ] && continue
    _tarn_shown next "$next"
    echo "$next can not be made: ${err##*: }"
    return 1
  done
}

# _tarn_parent VAR PATH: as dirname, for an absolute PATH, whatever its
# names hold (a newline at the end of one too).
_tarn_parent() {
  local p=$2
  while [ "${#p}" -gt 1 ] && [ "${p%/}" != "$p" ]; do p=${p%/}; done
  p=${p%/*}
  while [ "${#p}" -gt 1 ] && [ "${p%/}" != "$p" ]; do p=${p%/}; done
  printf -v "$1" '%s' "${p:-/}"
}

# _tarn_shown VAR NAME: NAME as the daemon's refusals show it: one holding
# a control character in bash's $'...' form, so that the line stays one and
# a command in it can be pasted.
_tarn_shown() {
  local LC_ALL=C s=$2 out= c i
  if [[ $s != *[[:cntrl:]]* ]]; then
    printf -v "$1" '%s' "$s"
    return
  fi
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      \\ | \') out+=\\$c ;;
      $'\n') out+='\n' ;;
      $'\t') out+='\t' ;;
      [[:cntrl:]]) printf -v c '\\x%02x' "'$c"; out+=$c ;;
      *) out+=$c ;;
    esac
  done
  printf -v "$1" "\$'%s'" "$out"
}
