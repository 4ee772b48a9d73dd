#!/usr/bin/env bash
# What the run scripts write, and where, with a stand-in daemon that says
# which descriptor 9 it got: nothing before the folders are judged, nothing
# through another user's links (the user nobody's, when run as root), files
# of mode 644 whatever the umask, and the lock to the daemon alone.
#   run_scripts_test.sh SOURCE_DIR TARN_FOLDER_CHECK [SEAMS]
# SEAMS 1: the build has the test seams (its tarn_folder_check reads
# TARN_TEST_ACCOUNTS); else the rows that need them are left out.
set -uo pipefail
SRC=$(cd "$1" && pwd)
CHECK=$2 # the build's bin/tarn_folder_check, which the stand-in build holds
SEAMS=${3:-0}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
chmod 755 "$T" # the user nobody must reach what it plants
NOBODY=65534
as_nobody() { setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups "$@"; }
ROOT_RUN=0
[ "$(id -u)" = 0 ] && ROOT_RUN=1

mkdir -p "$T/build/bin" "$T/build/lib" "$T/patterns"
printf '#!/bin/sh\nlock=$QOA_ROOT/var/opt/qo_agent/am/.tarn.lock\n[ /proc/$$/fd/9 -ef "$lock" ] && ! flock -n "$lock" true && echo "daemon holds the lock"\necho daemon ran\n' \
  > "$T/build/bin/tarn"
chmod 755 "$T/build/bin/tarn"
cp "$CHECK" "$T/build/bin/tarn_folder_check"
echo mapping > "$T/build/lib/feature_set_mapping.cfg"
echo pattern > "$T/patterns/zenta.ptn"
echo "root's own" > "$T/victim"
chmod 600 "$T/victim"

fails=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1: $2"; fails=$((fails + 1)); }
# run ROOT [env...]: run-daemon.sh on ROOT; its status in rc, its output in out.
run() {
  local root=$1
  shift
  rc=0
  out=$(env "$@" bash "$SRC/scripts/run-daemon.sh" "$T/build" "$root" 2>&1) || rc=$?
}
victim_kept() { [ "$(cat "$T/victim")" = "root's own" ]; }

# A link at a pattern file's name, in the root's own patterns folder: the
# file is laid in its place, the link's target is left as it was.
R=$T/linked
mkdir -p "$R/var/opt/qo_agent/patterns"
ln -s "$T/victim" "$R/var/opt/qo_agent/patterns/zenta.ptn"
run "$R" TARN_PATTERNS="$T/patterns"
if [ "$rc" = 0 ] && victim_kept && [ ! -L "$R/var/opt/qo_agent/patterns/zenta.ptn" ] &&
   [ "$(cat "$R/var/opt/qo_agent/patterns/zenta.ptn")" = pattern ]; then
  ok "a link at a pattern file's name is replaced, not written through"
else
  fail "a link at a pattern file's name" "rc=$rc victim='$(cat "$T/victim")' $out"
fi

# umask 000: every file laid has mode 644, every folder made 755, on a
# fresh root and over files others could write before.
for round in fresh again; do
  R=$T/umask
  if [ "$round" = again ]; then
    chmod 666 "$R/var/opt/qo_agent/am/qo_am.ini" "$R/var/opt/qo_agent/am/feature_set_mapping.cfg" \
      "$R/var/opt/qo_agent/patterns/zenta.ptn"
  fi
  rc=0
  out=$(umask 000; TARN_PATTERNS="$T/patterns" TARN_LOG_LEVEL=5 bash "$SRC/scripts/run-daemon.sh" "$T/build" "$R" 2>&1) ||
    rc=$?
  loose=$(find "$R" ! -type l -perm /022 -printf '%m %p ')
  laid=$(find "$R" -type f ! -name .tarn.lock -perm 644 | wc -l)
  if [ "$rc" = 0 ] && [ -z "$loose" ] && [ "$laid" = 3 ]; then
    ok "under umask 000 ($round) the files are 644 and the folders 755"
  else
    fail "under umask 000 ($round)" "rc=$rc, others may write: '$loose', $laid files of mode 644; $out"
  fi
done

# The build's modules and OpenSSL files linked into the root's lib/, each
# by its own name (one with a space too), a link already there to
# elsewhere replaced rather than followed.
B=$T/linking
cp -a "$T/build" "$B"
echo a > "$B/lib/liba.so"
echo b > "$B/lib/lib b.so"
echo c > "$B/lib/openssl.cnf"
R=$T/links
mkdir -p "$R/opt/qo_agent/lib" "$T/elsewhere"
ln -s "$T/elsewhere" "$R/opt/qo_agent/lib/liba.so"
rc=0
out=$(bash "$SRC/scripts/run-daemon.sh" "$B" "$R" 2>&1) || rc=$?
made=$(for f in liba.so "lib b.so" openssl.cnf; do readlink "$R/opt/qo_agent/lib/$f"; done)
if [ "$rc" = 0 ] && [ "$made" = "$B/lib/liba.so
$B/lib/lib b.so
$B/lib/openssl.cnf" ] && [ -z "$(ls -A "$T/elsewhere")" ]; then
  ok "the build's library files are linked into lib/, each by its name"
else
  fail "the library links" "rc=$rc made='$made' $out"
fi

# The daemon's own advice, for what each folder is to it: the path table's
# folder open to all is replaced, which followed as written leads to a
# start; lib/ open to all can not serve.
R=$T/table
run "$R"
WORK=$R/var/opt/qo_agent/am
chmod 1777 "$WORK"
run "$R"
said="run-daemon.sh: the folder $WORK is writable by group or others (mode 1777): it is the path table's folder"
cmd=$(sed -n 's/.* it is the path table.s folder.*replace it with a new one of [^(]*(\([^)]*\)).*/\1/p' <<< "$out")
if [ "$rc" = 1 ] && [ "${out#"$said"}" != "$out" ] && [ -n "$cmd" ] && bash -c "$cmd" && run "$R" && [ "$rc" = 0 ] &&
   grep -qx "daemon ran" <<< "$out"; then
  ok "the path table's folder open to all: replaced as the advice says, then a start"
else
  fail "the path table's folder open to all" "rc=$rc cmd='$cmd' $out"
fi
# Its parent, as fixed as it is: replaced too (the run scripts take no -d),
# and the next run lays the root anew.
UP=$R/var/opt/qo_agent
chmod 1777 "$UP"
run "$R"
said="run-daemon.sh: the folder $UP is writable by group or others (mode 1777): it is the working folder's parent"
cmd=$(sed -n 's/.* parent.*replace it with a new one of [^(]*(\([^)]*\)).*/\1/p' <<< "$out")
if [ "$rc" = 1 ] && [ "${out#"$said"}" != "$out" ] && [ -n "$cmd" ] && bash -c "$cmd" && run "$R" && [ "$rc" = 0 ] &&
   grep -qx "daemon ran" <<< "$out"; then
  ok "the working folder's parent open to all: replaced as the advice says, then a start"
else
  fail "the working folder's parent open to all" "rc=$rc cmd='$cmd' $out"
fi
chmod 1777 "$R/opt/qo_agent/lib"
run "$R"
if [ "$rc" = 1 ] && [[ $out == "run-daemon.sh: the folder $R/opt/qo_agent/lib is writable by group or others (mode 1777): it holds what the daemon runs and loads"*"it can not serve"* ]]; then
  ok "lib/ open to all can not serve"
else
  fail "lib/ open to all" "rc=$rc $out"
fi

# run.sh from a copy of the checkout with a root (so it looks at the lock
# first), stand-ins for the package query and the build that say whether
# they got descriptor 9 on the lock file: only the daemon may.
C=$T/checkout
mkdir -p "$C/fake" "$C/run/var/opt/qo_agent/am"
ln -s "$SRC/run.sh" "$C/run.sh"
ln -s "$SRC/scripts" "$C/scripts"
LOCK=$C/run/var/opt/qo_agent/am/.tarn.lock
for prog in dpkg-query cmake; do
  printf '#!/bin/sh\n[ /proc/$$/fd/9 -ef "%s" ] && echo %s >> "%s/held"\necho "install ok installed"\n' \
    "$LOCK" "$prog" "$T" > "$C/fake/$prog"
  chmod 755 "$C/fake/$prog"
done
rc=0
out=$(cd "$C" && PATH=$C/fake:$PATH TARN_RUN_BUILD=$T/build ./run.sh 2>&1) || rc=$?
if [ "$rc" = 0 ] && [ ! -e "$T/held" ] && grep -qx "daemon holds the lock" <<< "$out"; then
  ok "run.sh hands the lock to the daemon alone"
else
  fail "run.sh and descriptor 9" "rc=$rc, held in: $(cat "$T/held" 2>/dev/null | sort -u | tr '\n' ' ')$out"
fi

# A daemon holds the lock: run.sh says so before it builds, with a build
# and before one exists, and makes nothing.
( exec 9<"$LOCK" && flock 9 && sleep 30 ) &
holder=$!
for _ in $(seq 600); do ( flock -n -E 7 9 9<"$LOCK"; [ $? = 7 ] ) && break; sleep 0.1; done
for build in "$T/build" "$T/no-build"; do
  rc=0
  out=$(cd "$C" && PATH=$C/fake:$PATH TARN_RUN_BUILD=$build ./run.sh 2>&1) || rc=$?
  if [ "$rc" = 1 ] && [ "$out" = "run.sh: another daemon is running on $C/run; not starting." ] && [ ! -e "$T/no-build" ]; then
    ok "run.sh refuses while a daemon holds the lock (build: ${build##*/})"
  else
    fail "run.sh while a daemon holds the lock (build: ${build##*/})" "rc=$rc $out"
  fi
done
# Found open while a process holds its lock, the working folder is not to
# be moved aside under the daemon: the advice is to stop it first.
chmod 777 "$C/run/var/opt/qo_agent/am"
rc=0
out=$("$CHECK" start "$C/run") || rc=$?
chmod 755 "$C/run/var/opt/qo_agent/am"
if [ "$rc" = 1 ] && [[ $out == *"a process holds its lock ($LOCK, pid $holder ("*"), as a daemon working in it does: stop it (not by its pid file, which others could write there), then start again for what to do; not starting." ]] &&
   [[ $out != *"mv -T"* ]]; then
  ok "a folder found open under a running daemon: stop it first"
else
  fail "a folder found open under a running daemon" "rc=$rc $out"
fi
kill $holder; wait $holder 2>/dev/null

# The same below its parent found open, which the root fixes: moved aside,
# the parent would take the running daemon's folder with it. A holder of
# its own, that lasts however slow the run, once the last one let go.
for _ in $(seq 600); do flock -n "$LOCK" true && break; sleep 0.1; done
( exec 9<"$LOCK" && flock 9 && exec sleep 600 ) &
holder=$!
for _ in $(seq 600); do ( flock -n -E 7 9 9<"$LOCK"; [ $? = 7 ] ) && break; sleep 0.1; done
for mode in 777 1777; do
  chmod $mode "$C/run/var/opt/qo_agent"
  rc=0
  out=$("$CHECK" start "$C/run") || rc=$?
  chmod 755 "$C/run/var/opt/qo_agent"
  if [ "$rc" = 1 ] && [[ $out == *"a process holds the lock of $C/run/var/opt/qo_agent/am in it ($LOCK, pid $holder ("*"), as a daemon working there does: stop it (not by its pid file, which others could write there), then start again for what to do; not starting." ]] &&
     [[ $out != *"mv -T"* ]]; then
    ok "the working folder's parent found open ($mode) under a running daemon: stop it first"
  else
    fail "the working folder's parent found open ($mode) under a running daemon" "rc=$rc $out"
  fi
done
kill $holder; wait $holder 2>/dev/null

# run.sh with a build gives the daemon's advice too, never one it can not
# take (it has no -d): the path table's folder replaced, then a start.
chmod 1777 "$C/run/var/opt/qo_agent/am"
rc=0
out=$(cd "$C" && PATH=$C/fake:$PATH TARN_RUN_BUILD=$T/build ./run.sh 2>&1) || rc=$?
cmd=$(sed -n 's/^run.sh: .* it is the path table.s folder.*replace it with a new one of [^(]*(\([^)]*\)).*/\1/p' <<< "$out")
if [ "$rc" = 1 ] && [ -n "$cmd" ] && bash -c "$cmd" &&
   out=$(cd "$C" && PATH=$C/fake:$PATH TARN_RUN_BUILD=$T/build ./run.sh 2>&1) && grep -qx "daemon ran" <<< "$out"; then
  ok "run.sh: the path table's folder open to all, replaced as the advice says, then a start"
else
  fail "run.sh and the path table's folder open to all" "rc=$rc cmd='$cmd' $out"
fi

# Once built, the build's own rule (bin/tarn_folder_check) judges the
# folders: a stand-in that refuses every one (asked for the start's own
# judgement of a root with no working folder, it has none: status 7).
B=$T/judging
cp -a "$T/build" "$B"
printf '#!/bin/sh\n[ "$1" != start ] || exit 7\necho "$2 judged by the build"\nexit 1\n' > "$B/bin/tarn_folder_check"
chmod 755 "$B/bin/tarn_folder_check"
rc=0
out=$(bash "$SRC/scripts/run-daemon.sh" "$B" "$T/judged" 2>&1) || rc=$?
if [ "$rc" = 1 ] && [ "$out" = "run-daemon.sh: the folder $T judged by the build; not starting." ] &&
   [ ! -e "$T/judged" ]; then
  ok "run-daemon.sh asks the build's folder rule"
else
  fail "run-daemon.sh and the build's folder rule" "rc=$rc $out"
fi

# The roots to make whose path another user may lead (the rows that need
# root, below), and the line each refusal ends with. A newline in a name:
# the name walked whole, and shown on one line.
NL=$T/open$'\n'x
cases=(
  "$T/shared/root|$T/shared/root is a symbolic link of another user (uid $NOBODY): give the folder by a path without it"
  "$T/shared/root/deeper|$T/shared/root is a symbolic link of another user (uid $NOBODY): give the folder by a path without it"
  "$T/open/root|$T/open is writable by group or others (mode 777): they can replace anything below it; make it writable only by its owner (chmod go-w $T/open)"
  "$T/target/root|$T/target is owned by another user (uid $NOBODY): its owner can replace anything below it; choose a folder outside it"
  "$NL/root|\$'$T/open\\nx' is writable by group or others (mode 777): they can replace anything below it; make it writable only by its owner (chmod go-w \$'$T/open\\nx')"
)

if [ "$ROOT_RUN" = 1 ]; then
  # Under umask 002, with a group of one's own (as useradd makes them), the
  # checkout, the build and the root are 775: the start goes on. Once the
  # group has another member it is refused, naming the checkout. The
  # account databases are the test's (TARN_TEST_ACCOUNTS).
  A=$T/accounts
  mkdir "$A"
  printf 'root:x:0:0:root:/root:/bin/bash\nbob:x:1001:1001::/home/bob:/bin/sh\n' > "$A/passwd"
  C2=$T/shared-checkout
  B2=$T/shared-build
  mkdir -m 775 "$C2" "$C2/fake" "$C2/run"
  cp "$C/fake/"* "$C2/fake/"
  ln -s "$SRC/run.sh" "$C2/run.sh"
  ln -s "$SRC/scripts" "$C2/scripts"
  cp -a "$T/build" "$B2"
  chmod 775 "$B2" "$B2/bin" "$B2/lib"
  chgrp -R 0 "$C2" "$B2"
  for members in "" bob; do
    if [ -n "$members" ] && [ "$SEAMS" != 1 ]; then
      echo "left out: folders of 775 in a group of two members (the test's account databases, read only by a build with the test seams)"
      continue
    fi
    printf 'root:x:0:%s\nbob:x:1001:\n' "$members" > "$A/group"
    rc=0
    out=$(cd "$C2" && umask 002 && PATH=$C2/fake:$PATH TARN_RUN_BUILD=$B2 TARN_TEST_ACCOUNTS=$A ./run.sh 2>&1) || rc=$?
    if [ -z "$members" ] && [ "$rc" = 0 ] && grep -qx "daemon ran" <<< "$out"; then
      ok "folders of 775 in the owner's private group are the owner's"
    elif [ -n "$members" ] && [ "$rc" = 1 ] &&
         [ "$out" = "run.sh: the folder $C2 is writable by group or others (mode 775): they can replace anything below it; make it writable only by its owner (chmod go-w $C2); not starting." ]; then
      ok "folders of 775 in a group of two members are refused"
    else
      fail "folders of 775, the group's members: root${members:+,$members}" "rc=$rc $out"
    fi
  done

  # Another user's patterns folder with a link of theirs in it: refused in
  # the daemon's words before anything is copied.
  R=$T/theirs
  P=$R/var/opt/qo_agent/patterns
  mkdir -p "$P"
  chown $NOBODY "$P"
  as_nobody ln -s "$T/victim" "$P/zenta.ptn"
  run "$R" TARN_PATTERNS="$T/patterns"
  want="run-daemon.sh: the folder $P is owned by another user (uid $NOBODY): it is the folder beside the working folder that holds the pattern files; replace it with a new one of root's own (mv -T $P $P.untrusted && mkdir -m 755 $P): nothing in the old one is the daemon's own to carry over; not starting."
  if [ "$rc" = 1 ] && victim_kept && [ "$out" = "$want" ]; then
    ok "another user's patterns folder is refused before anything is copied"
  else
    fail "another user's patterns folder" "rc=$rc victim='$(cat "$T/victim")': $out"
  fi

    # The working folder open to all, holding another user's settings, logs
  # and a name like the engine's pattern files, with a folder of root's
  # already at the name the old one would be moved to: one refusal, folders
  # and files, whose one command pasted leads to a start; only root's own
  # files are carried over, and nothing is moved into the folder there.
  R=$T/open-work
  run "$R"
  W=$R/var/opt/qo_agent/am
  echo "main=debug_level=5" > "$W/amgblcfg.xml"
  chmod 777 "$W"
  for f in qo_am.ini qo_am.log qo_am-01.log 'mrv$ulk.999'; do
    rm -f "$W/$f"
    as_nobody sh -c 'echo theirs > "$0"' "$W/$f"
  done
  mkdir "$W.untrusted"
  run "$R"
  first=$(head -n 1 <<< "$out")
  cmd=$(sed -n 's/^run-daemon.sh: the folder .* mend them all at once (\(.*\)); not starting\.$/\1/p' <<< "$first")
  if [ "$rc" = 1 ] && [ -n "$cmd" ] && bash -c "$cmd" && run "$R" && [ "$rc" = 0 ] && grep -qx "daemon ran" <<< "$out" &&
     [ "$(stat -c %u.%a "$W")" = 0.755 ] && [ ! -e "$W/mrv\$ulk.999" ] && [ ! -e "$W/qo_am.log" ] &&
     [ "$(stat -c %U "$W/qo_am.ini")" = root ] && [ -f "$W/amgblcfg.xml" ] &&
     [ -z "$(ls -A "$W.untrusted")" ] && [ -f "$W.untrusted.1/mrv\$ulk.999" ]; then
    ok "a working folder open to all with another user's files: one advice, then a start"
  else
    fail "a working folder open to all with another user's files" "rc=$rc cmd='$cmd' $first / $out"
  fi

  # A root to make whose path another user may lead: nothing is made, and
  # the refusal names the first folder or link that fails.
  mkdir -m 1777 "$T/shared"
  mkdir -m 777 "$T/open"
  mkdir -m 777 "$NL"
  mkdir "$T/target"
  chown $NOBODY "$T/target"
  as_nobody ln -s "$T/target" "$T/shared/root"
  for c in "${cases[@]}"; do
    R=${c%%|*}
    find "$T/target" "$T/open" "$NL" -mindepth 1 -delete
    run "$R"
    made=$(find "$T/target" "$T/open" "$NL" -mindepth 1 -printf '%p ')
    if [ "$rc" = 1 ] && [ -z "$made" ] && [ "$out" = "run-daemon.sh: the folder ${c#*|}; not starting." ]; then
      ok "nothing is made for the root $R"
    else
      fail "the root $R" "rc=$rc, made: '$made'; $out"
    fi
  done
  # A sticky folder on the way passes: the root is made there, mode 755.
  run "$T/shared/mine"
  if [ "$rc" = 0 ] && [ "$(stat -c %a "$T/shared/mine/var/opt/qo_agent/guests")" = 755 ]; then
    ok "a root under a shared sticky folder is made"
  else
    fail "a root under a shared sticky folder" "rc=$rc $out"
  fi
else
  # Each row above needs root: to give folders, files and links to another
  # user, or the checkout to root's group.
  rows=("folders of 775 in the owner's private group" "folders of 775 in a group of two members"
        "another user's patterns folder" "a working folder open to all with another user's files")
  for c in "${cases[@]}"; do
    rows+=("nothing is made for the root $(printf %q "${c%%|*}")")
  done
  rows+=("a root under a shared sticky folder is made")
  for row in "${rows[@]}"; do
    echo "row \"$row\" left out: it needs root"
  done
fi
exit $((fails > 0))
