# Sourced by run.sh and run-daemon.sh: the daemon's lock on a working folder,
# with the daemon's own rules (src/tarn_work_lock.h).
# tarn_work_lock FOLDER holds the lock on descriptor 9 (status 0), finds that
# another daemon holds it (status 1; TARN_LOCK_WHY then says what to do about
# its lock file, when anything; TARN_LOCK_BY_DAEMON is 0 when what holds it
# is no daemon but the process TARN_LOCK_WHY names), or refuses (status 2)
# and says why in TARN_LOCK_WHY: a folder that another user owns or that
# group or others may write, or something at FOLDER/.tarn.lock that is not
# the lock file (a regular file of this user, mode 0600, one name) and that
# no process holds. The verdicts and their texts are the daemon's own (the
# unit test of the work lock holds both to the same table). The lock file
# is made here when missing, never through a link; nothing else is ever
# removed or replaced. A descriptor 9 inherited on that file through which
# the lock is held (a caller may hand it to run-daemon.sh) is kept; the daemon
# takes it over in turn.
# tarn_folder_refusal FOLDER: the daemon's folder rule (Modules/common
# tarn_folder_rule.h) in its words; prints nothing when the folder passes.
# Every folder from / down is root's or this user's, writable by group or
# others only when sticky (the folder itself: not at all); group write is the
# owner's own where the group is the owner's private group (no other user has
# it as primary group, its member list is empty or just the owner); a link on
# the way is root's or this user's, and what it leads to is walked the same
# way. Names are split at "/" alone; one holding a control character is
# shown in bash's $'...' form, so that a refusal is one line.
# A second argument 0 judges FOLDER as a folder on the way, as
# tarn_folder_path_refusal does.
# With TARN_FOLDER_CHECK naming the build's tarn_folder_check, that program
# (the daemon's own code) judges; this copy serves before a build exists.
# TARN_TEST_ACCOUNTS (tests) names a folder whose files passwd and group
# stand for the account databases.
tarn_folder_refusal() {
  local path=$1 me at=/ next name target owner group mode kind info links=0 strict
  local -a todo parts
  local whole=${2:-1} # 0: the folder is judged as one on the way
  if [ -n "${TARN_FOLDER_CHECK:-}" ] && [ -x "$TARN_FOLDER_CHECK" ]; then
    local rule=folder rc=0
    [ "$whole" = 1 ] || rule=path
    info=$("$TARN_FOLDER_CHECK" "$rule" "$path") || rc=$?
    # Anything but a verdict (a program that can not run): this copy judges.
    if [ "$rc" -le 1 ]; then
      [ -z "$info" ] || printf '%s\n' "$info"
      return 0
    fi
  fi
  me=$(id -u)
  [ "${path:0:1}" = / ] || path=$PWD/$path
  mapfile -t -d / todo < <(printf '%s' "$path")
  _tarn_judge() { # path owner mode strict group
    local who=root shown w
    [ "$me" = 0 ] || who=$me
    _tarn_shown shown "$1"
    if [ "$2" != 0 ] && [ "$2" != "$me" ]; then
      if [ "$4" = 1 ]; then
        echo "$shown is owned by another user (uid $2): what it holds is that user's choice; use one of $who's own instead"
      else
        echo "$shown is owned by another user (uid $2): its owner can replace anything below it; choose a folder outside it"
      fi
    # The owner's private group writes as the owner does.
    elif (( 8#$3 & 8#022 )) && ! { (( (8#$3 & 8#022) == 8#020 )) && _tarn_private_group "$5" "$2"; }; then
      # Shared by design (sticky, or set-group-id): never closed for the daemon.
      if [ "$4" = 1 ] && (( 8#$3 & 8#3000 )); then
        _tarn_shown w "${1%/}/<name>"
        echo "$shown is writable by group or others (mode $3): others may put names in it; use a folder of its own in it (mkdir -m 755 $w)"
      elif [ "$4" != 1 ] && (( 8#$3 & 8#2000 )) && ! (( 8#$3 & 8#1000 )); then
        echo "$shown is writable by group or others (mode $3): they can replace anything below it; choose a folder outside it"
      elif [ "$4" = 1 ]; then
        echo "$shown is writable by group or others (mode $3): make it writable only by its owner (chmod go-w $shown)"
      elif ! (( 8#$3 & 8#1000 )); then
        echo "$shown is writable by group or others (mode $3): they can replace anything below it; make it writable only by its owner (chmod go-w $shown)"
      fi
    fi
  }
  _tarn_look_failed() { # path, and the system's word for why (as strerror)
    local shown
    _tarn_shown shown "$1"
    case $2 in
      'No such file or directory') echo "$shown is missing: make it (mkdir -m 755 $shown)" ;;
      'Not a directory') echo "$shown is not a folder" ;;
      *) echo "$shown can not be looked at: $2" ;;
    esac
  }
  _tarn_said() { # path, what is said of it
    local shown
    _tarn_shown shown "$1"
    echo "$shown $2"
  }
  read -r owner group mode < <(stat -c '%u %g %a' -- /)
  local why
  why=$(_tarn_judge / "$owner" "$mode" 0 "$group")
  [ -n "$why" ] && { echo "$why"; return; }
  while [ ${#todo[@]} -gt 0 ]; do
    name=${todo[0]}
    todo=("${todo[@]:1}")
    case $name in
      ''|.) continue ;;
      ..) at=${at%/*}; at=${at:-/}; continue ;;
    esac
    if [ "$at" = / ]; then next=/$name; else next=$at/$name; fi
    # Missing, or not to be looked at (a folder above closed to this
    # user): stat's own words, as the daemon's lstat gives them.
    if ! info=$(LC_ALL=C stat -c '%u %g %a %F' -- "$next" 2>&1); then
      _tarn_look_failed "$next" "${info##*: }"; return
    fi
    read -r owner group mode kind <<< "$info"
    if [ "$kind" = "symbolic link" ]; then
      if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
        _tarn_said "$next" "is a symbolic link of another user (uid $owner): give the folder by a path without it"; return
      fi
      links=$((links + 1))
      [ $links -gt 40 ] && { _tarn_said "$next" "leads through too many symbolic links"; return; }
      # The target whole, a newline at its end too.
      target=$(readlink -- "$next" && echo .)
      target=${target%$'\n.'}
      [ -n "$target" ] || { _tarn_said "$next" "is a symbolic link that can not be followed"; return; }
      mapfile -t -d / parts < <(printf '%s' "$target")
      todo=("${parts[@]}" "${todo[@]}")
      [ "${target:0:1}" = / ] && at=/
      continue
    fi
    [ "$kind" = directory ] || { _tarn_said "$next" "is not a folder"; return; }
    strict=$whole
    for name in "${todo[@]}"; do
      case $name in ''|.) ;; *) strict=0 ;; esac
    done
    why=$(_tarn_judge "$next" "$owner" "$mode" "$strict" "$group")
    [ -n "$why" ] && { echo "$why"; return; }
    at=$next
  done
  read -r owner group mode < <(stat -c '%u %g %a' -- "$at")
  _tarn_judge "$at" "$owner" "$mode" "$whole" "$group"
}

# _tarn_shown VAR NAME: NAME as a refusal shows it (the daemon's way): one
# holding a control character in bash's $'...' form, so that the refusal
# stays one line and a command in it can be pasted; any other as it is.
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

# getent DATABASE [KEY], or the test's files (TARN_TEST_ACCOUNTS) instead.
_tarn_getent() {
  if [ -z "${TARN_TEST_ACCOUNTS:-}" ]; then
    getent "$@"
  elif [ $# = 1 ]; then
    cat -- "$TARN_TEST_ACCOUNTS/$1"
  else
    awk -F: -v k="$2" '$3 == k { print; found = 1; exit } END { exit !found }' "$TARN_TEST_ACCOUNTS/$1"
  fi
}

# _tarn_private_group GID OWNER: whether the group's one member is its
# owner: no other user has it as primary group, and its member list is empty
# or just the owner's name; a group of no member is none.
_tarn_private_group() {
  local line members name own m
  local -a listed
  line=$(_tarn_getent group "$1") || return 1
  IFS=: read -r _ _ _ members <<< "$line"
  read -r name own < <(_tarn_getent passwd | awk -F: -v g="$1" -v u="$2" '
    $3 == u && n == "" { n = $1 }
    $4 == g { if ($3 == u) own = 1; else other = 1 }
    END { if (!other && n != "") print n, own + 0 }') || return 1
  IFS=, read -ra listed <<< "$members"
  for m in "${listed[@]}"; do
    [ "$m" = "$name" ] || return 1
    own=1
  done
  [ "$own" = 1 ]
}

# A lock file held that fails the rule (LOCK, what it is): names its holder
# in TARN_LOCK_WHY, and sets TARN_LOCK_BY_DAEMON to 0 unless that is a daemon
# (called tarn, or qo_am as installed, and running a program file of that
# name, whoever runs it). The holders are the
# processes this user can see (all, for root) with a descriptor on the file
# whose fdinfo shows the flock; the lowest pid is named, a daemon first.
_tarn_held_lock_file() {
  local pid p fd comm exe k r e who named= daemon=0
  for pid in $(cd /proc && printf '%s\n' [0-9]* | sort -n); do
    p=/proc/$pid
    for fd in "$p"/fd/*; do
      [ "$fd" -ef "$1" ] && grep -q '^lock:.* FLOCK ' "$p/fdinfo/${fd##*/}" 2>/dev/null || continue
      comm= e=
      { IFS= read -r comm < "$p/comm" && while read -r k r e _; do [ "$k" = Uid: ] && break; e=; done < "$p/status"; } 2>/dev/null
      [ -n "$e" ] || break
      comm=$(LC_ALL=C; printf '%s' "${comm//[^[:print:]]/?}")
      who="held by pid $pid ($comm, uid $e)"
      exe=$(readlink "$p/exe" 2>/dev/null) || exe=
      exe=${exe% (deleted)}
      exe=${exe##*/}
      if { [ "$comm" = tarn ] || [ "$comm" = qo_am ]; } && { [ "$exe" = tarn ] || [ "$exe" = qo_am ]; }; then
        named=$who daemon=1
        break 2
      fi
      [ -n "$named" ] || named=$who
      break
    done
  done
  TARN_LOCK_BY_DAEMON=$daemon
  if [ -z "$named" ]; then
    TARN_LOCK_WHY="$1 is $2, held by a process not seen here: leave it while that process runs; once it ended, move it out of the way"
  elif [ "$daemon" = 1 ]; then
    TARN_LOCK_WHY="$1 is $2, $named: leave it while that process runs; once it ended, move it out of the way"
  else
    TARN_LOCK_WHY="$1 is $2, $named, not the folder's daemon: move it out of the way"
  fi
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

tarn_work_lock() {
  local dir=$1 lock=$1/.tarn.lock owner= mode= links= me kind why
  me=$(id -u)
  TARN_LOCK_WHY=
  TARN_LOCK_BY_DAEMON=1
  why=$(tarn_folder_refusal "$dir")
  if [ -n "$why" ]; then
    TARN_LOCK_WHY="the folder $why"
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
    if [ -f "$lock" ] && [ ! -L "$lock" ] && ! ( exec 8<"$lock" && flock -s -n 8 ) 2>/dev/null \
       && ( exec 8<"$lock" ) 2>/dev/null; then
      _tarn_held_lock_file "$lock" "$kind"
      return 1
    fi
    TARN_LOCK_WHY="$lock is $kind, not the daemon's lock file: move it out of the way"
    return 2
  fi
  # noclobber: made afresh or not at all, never through a link.
  local err
  err=$(LC_ALL=C; umask 077; set -C; { : > "$lock"; } 2>&1) || true
  if [ ! -e "$lock" ] && [ ! -L "$lock" ] && [ -n "$err" ]; then
    TARN_LOCK_WHY="can not open $lock: ${err##*: }"
    return 2
  fi
  if [ -L "$lock" ] || [ ! -f "$lock" ]; then
    TARN_LOCK_WHY="$lock kept changing while the lock was taken"
    return 2
  fi
  if ! err=$( { exec 9<"$lock"; } 2>&1 ); then
    TARN_LOCK_WHY="can not open $lock: ${err##*: }"
    return 2
  fi
  exec 9<"$lock"
  flock -n 9
}

# tarn_folder_path_refusal FOLDER: the same for a folder to make a folder in
# (the daemon's tarn_folder_path_refusal): judged as one on the way, so a
# sticky /tmp passes.
tarn_folder_path_refusal() {
  tarn_folder_refusal "$1" 0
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
