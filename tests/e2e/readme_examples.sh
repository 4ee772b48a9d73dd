#!/usr/bin/env bash
# Runs the examples a README marks as runnable, as written, against a build.
#   readme_examples.sh SOURCE_DIR BUILD_DIR README...
# A runnable example is a fenced ```sh block right after a marker line:
#   <!-- example: expect="TEXT" [expect="TEXT"...] [status=N] [after=run] -->
#   <!-- example: background expect="TEXT" -->
# Each block runs with bash -e from a scratch copy of the checkout (every
# top-level entry linked, build-release linked to BUILD_DIR, run/ empty), so
# the README's relative paths and outputs work without touching the tree. A
# block passes when it ends with status N (default 0) and its output holds
# every TEXT. A background block is started and waited for until its output
# holds TEXT; it runs until the end. after=run first runs the daemon once on
# run/, as ./run.sh would, and stops it in order.
set -uo pipefail
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
shift 2
LIMIT=${README_EXAMPLE_LIMIT:-120}

SCRATCH=$(mktemp -d /tmp/readme-examples-XXXXXX)
BG_PIDS=()
cleanup() {
  for p in "${BG_PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  for p in "${BG_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ "${KEEP:-0}" = 1 ] || rm -rf "$SCRATCH"
}
trap cleanup EXIT

for entry in "$SRC"/* "$SRC"/.[!.]*; do
  name=$(basename "$entry")
  case $name in build*|run|.git) continue ;; esac
  [ -e "$entry" ] && ln -s "$entry" "$SCRATCH/$name"
done
ln -s "$BUILD" "$SCRATCH/build-release"
mkdir -m 0755 "$SCRATCH/run"
cd "$SCRATCH" || exit 1

# Waits up to LIMIT seconds for a command to succeed.
wait_for() {
  local end=$((SECONDS + LIMIT))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

daemon_ran=0
# The daemon once on run/: it makes the shared state and the working folder.
run_daemon_once() {
  ((daemon_ran)) && return 0
  daemon_ran=1
  local amcmd=$BUILD/bin/amcmd
  QOA_ROOT=$SCRATCH/run setsid bash "$SRC/scripts/run-daemon.sh" "$BUILD" run >run/daemon.out 2>&1 &
  local pid=$!
  if ! QOA_ROOT=$SCRATCH/run wait_for "$amcmd" send 10; then
    echo "the daemon did not answer within ${LIMIT}s:"; tail -n 20 run/daemon.out
    kill -TERM -- "-$pid" 2>/dev/null; return 1
  fi
  QOA_ROOT=$SCRATCH/run "$amcmd" send 33 >/dev/null
  local end=$((SECONDS + LIMIT))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "the daemon did not stop within ${LIMIT}s"; kill -TERM -- "-$pid"; return 1
  fi
  wait "$pid"
}

# Prints the blocks of a README as records: attributes, a tab-free body
# separator line "\x1e", the body, and "\x1f" after each block.
extract() {
  awk '
    /^<!-- example:/ { attrs = $0; sub(/^<!-- example:[ ]*/, "", attrs); sub(/[ ]*-->[ ]*$/, "", attrs); want = 1; next }
    want && /^```sh[ ]*$/ { inblock = 1; want = 0; printf "%s\n\036\n", attrs; next }
    want && !/^[ ]*$/ { printf "marker without a block before: %s\n", $0 > "/dev/stderr"; bad = 1; want = 0 }
    inblock && /^```[ ]*$/ { inblock = 0; printf "\037\n"; next }
    inblock { print }
    END { exit bad }
  ' "$1"
}

# The values of one attribute (expect may repeat).
attr_values() {
  grep -o "$1=\"[^\"]*\"" <<<"$2" | sed -e "s/^$1=\"//" -e 's/"$//'
  grep -o "$1=[^\" ]*" <<<"$2" | grep -v "^$1=\"" | sed -e "s/^$1=//"
}

failed=0
count=0
for readme in "$@"; do
  file=$SRC/$readme
  records=$(extract "$file") || { echo "FAIL $readme: a marker is not followed by a block"; failed=1; continue; }
  [ -n "$records" ] || { echo "FAIL $readme: no runnable examples found"; failed=1; continue; }
  while IFS= read -r -d $'\037' record; do
    record=${record#$'\n'}
    [ -n "$record" ] || continue
    attrs=${record%%$'\n\036'*}
    body=${record#*$'\036\n'}
    count=$((count + 1))
    script=$SCRATCH/run/example-$count.sh
    printf '%s' "$body" >"$script"
    out=$SCRATCH/run/example-$count.out
    want_status=$(attr_values status "$attrs" | head -n1)
    want_status=${want_status:-0}
    if grep -qw after=run <<<"$attrs"; then
      run_daemon_once || { echo "FAIL $readme example $count: the daemon did not run"; failed=1; continue; }
    fi
    if grep -qw background <<<"$attrs"; then
      setsid bash -e "$script" >"$out" 2>&1 &
      BG_PIDS+=("$!")
      ok=1
      while IFS= read -r text; do
        [ -n "$text" ] || continue
        wait_for grep -qF -- "$text" "$out" || ok=0
      done < <(attr_values expect "$attrs")
      if ((ok)); then
        echo "ok   $readme example $count (background)"
      else
        echo "FAIL $readme example $count (background): output lacks what it must print"
        printf '%s\n--- output:\n' "$body"; cat "$out"; failed=1
      fi
      continue
    fi
    timeout "$LIMIT" bash -e "$script" >"$out" 2>&1
    status=$?
    ok=1
    [ "$status" = "$want_status" ] || ok=0
    missing=()
    while IFS= read -r text; do
      [ -n "$text" ] || continue
      grep -qF -- "$text" "$out" || { ok=0; missing+=("$text"); }
    done < <(attr_values expect "$attrs")
    if ((ok)); then
      echo "ok   $readme example $count"
    else
      echo "FAIL $readme example $count: status $status (want $want_status)${missing:+, missing: ${missing[*]}}"
      printf '%s\n--- output:\n' "$body"; cat "$out"; failed=1
    fi
  done <<<"$records"
done
echo "$count examples, $([ $failed = 0 ] && echo all passed || echo some failed)"
exit $failed
