#!/usr/bin/env bash
# What the daemon carries for what it does: the idle road daemon's resident
# size and the shared libraries it maps, and the command channel module's
# load time.
#  1. The README's road: the rating service on port 8089 (when free), the
#     daemon with the end-to-end mapping started by the run script on a root
#     in memory, the agent's event socket listened to, commands 1 and 2 sent
#     as the README does; after FOOTPRINT_IDLE seconds (default 5) the
#     daemon's VmRSS, the number of distinct shared objects in its
#     /proc/<pid>/maps, and the resident size of their mappings (smaps).
#     ROUNDS daemons, one after the other.
#  2. dlopen(RTLD_NOW) of lib/libtarn_cmdhandler.so in a fresh process
#     (bench/dlopen_time.c, compiled here), LOADS rounds, interleaved with the
#     anchor: wxWidgets' base library, which the module needs in any case.
#     Medians, the 10th and 90th percentiles, in milliseconds.
# usage: bench/daemon_footprint.sh [BUILD_DIR [ROUNDS [LOADS]]]
#        (default build-release, 3 daemons, 200 loads)
# FOOTPRINT_LIBS=FILE writes the last daemon's mapped libraries to FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=$(cd "${1:-build-release}" && pwd)
ROUNDS=${2:-3}
LOADS=${3:-200}
IDLE=${FOOTPRINT_IDLE:-5}
for f in bin/tarn bin/amcmd lib/e2e/feature_set_mapping.cfg lib/libtarn_cmdhandler.so; do
  if [ ! -e "$BUILD/$f" ]; then
    echo "no $BUILD/$f: build the daemon, its modules, amcmd and feature_set_mapping" >&2
    exit 2
  fi
done
BASE=$(mktemp -d /dev/shm/tarn_footprint.XXXXXX)
A=$BUILD/bin/amcmd
HOST=0000-0000-0000
S=$SRC/src/Modules/tarn_cmdhandler/samples
DAEMON="" LISTENER="" RATING=""
stop() {
  if [ -n "$DAEMON" ]; then
    QOA_ROOT=$ROOT "$A" send 33 > /dev/null 2>&1 || true
    wait "$DAEMON" 2> /dev/null || true
  fi
  if [ -n "$LISTENER" ]; then kill "$LISTENER" 2> /dev/null || true; wait "$LISTENER" 2> /dev/null || true; fi
  DAEMON="" LISTENER=""
}
trap 'stop; if [ -n "$RATING" ]; then kill "$RATING" 2> /dev/null || true; wait "$RATING" 2> /dev/null || true; fi; rm -rf "$BASE"' EXIT

# The README road's rating service on its port, when the port is free (the
# cloud module's health checks then succeed); without it the module fails open.
if [ -x "$BUILD/bin/qubl_service" ]; then
  "$BUILD/bin/qubl_service" -p 8089 > "$BASE/rating.log" 2>&1 &
  RATING=$!
  for _ in $(seq 50); do grep -q listening "$BASE/rating.log" && break; kill -0 "$RATING" 2> /dev/null || break; sleep 0.1; done
  if ! grep -q listening "$BASE/rating.log"; then
    echo "note: no rating service on 8089 ($(head -c 200 "$BASE/rating.log"))"
    RATING=""
  fi
fi

# Percentiles of the numbers on standard input: "median p10 p90" in ms.
pct() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f %.2f %.2f\n", v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.1) + 1] / 1000, v[int(NR * 0.9)] / 1000 }'; }

echo "daemon (idle after commands 1 and 2): VmRSS MiB, shared objects mapped, their resident MiB"
for ((r = 0; r < ROUNDS; r++)); do
  ROOT=$BASE/root$r
  AM=$ROOT/var/opt/qo_agent/am
  mkdir -p "$AM" "$ROOT/var/opt/qo_agent/guests/$HOST"
  printf 'main=debug_level=5\n' > "$AM/qo_am.ini"
  TARN_MAPPING_CFG=$BUILD/lib/e2e/feature_set_mapping.cfg \
    TARN_PATTERNS=$SRC/src/Modules/tarn_scanctrl/binding/tests/fixtures/engine \
    bash scripts/run-daemon.sh "$BUILD" "$ROOT" > "$ROOT/run.log" 2>&1 &
  DAEMON=$!
  for _ in $(seq 600); do [ -S "$AM/am_cmd_socket" ] && grep -q 'Change TARN state ready done' "$AM/qo_am.log" 2> /dev/null && break; sleep 0.1; done
  QOA_ROOT=$ROOT "$A" listen > "$ROOT/events.txt" 2> /dev/null &
  LISTENER=$!
  QOA_ROOT=$ROOT "$A" send 1 -f "$S/e2e_amgblcfg.xml" > /dev/null
  for _ in $(seq 600); do grep -q 'libtarn_scanctrl.so successfully' "$AM/qo_am.log" && break; sleep 0.1; done
  QOA_ROOT=$ROOT "$A" send 2 -v "$HOST" -f "$S/e2e_amvmcfg_host.xml" > /dev/null
  sleep "$IDLE"
  # run-daemon.sh execs tarn (in the foreground: one process); the process
  # measured is the one that has the modules loaded.
  WORKER=""
  for p in "$DAEMON" $(cat "/proc/$DAEMON/task/$DAEMON/children" 2> /dev/null); do
    if grep -q libtarn_cmdhandler.so "/proc/$p/maps" 2> /dev/null; then WORKER=$p; break; fi
  done
  if [ -z "$WORKER" ]; then
    echo "no daemon process with the modules loaded (see $ROOT/run.log)" >&2
    exit 1
  fi
  RSS=$(awk '/^VmRSS:/ { print $2 }' "/proc/$WORKER/status")
  awk '$6 ~ /\.so(\.|$)/ { print $6 }' "/proc/$WORKER/maps" | sort -u > "$BASE/libs"
  # Resident size of every mapping of those objects.
  LIBRSS=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { lib = ($6 ~ /\.so(\.|$)/) } lib && /^Rss:/ { s += $2 } END { print s + 0 }' "/proc/$WORKER/smaps")
  awk -v r="$r" -v rss="$RSS" -v n="$(wc -l < "$BASE/libs")" -v lib="$LIBRSS" \
    'BEGIN { printf "  round %d: %.1f MiB, %d shared objects, %.1f MiB of them\n", r, rss / 1024, n, lib / 1024 }'
  [ -n "${FOOTPRINT_LIBS:-}" ] && cp "$BASE/libs" "$FOOTPRINT_LIBS"
  stop
done

# The anchor: wxWidgets' base library as the system's loader finds it.
WXBASE=$(ldd "$BUILD/lib/libtarn_cmdhandler.so" | awk '/libwx_baseu-/ { print $3; exit }')
if [ -z "$WXBASE" ]; then
  echo "libtarn_cmdhandler.so links no wxWidgets base library" >&2
  exit 1
fi
"${CC:-cc}" -std=c11 -Wall -Wextra -O2 -o "$BASE/dlopen_time" "$SRC/bench/dlopen_time.c" -ldl
: > "$BASE/module" ; : > "$BASE/anchor"
for ((r = 0; r < LOADS; r++)); do
  # The order swaps every round.
  if ((r % 2)); then
    "$BASE/dlopen_time" "$WXBASE" >> "$BASE/anchor"
    "$BASE/dlopen_time" "$BUILD/lib/libtarn_cmdhandler.so" >> "$BASE/module"
  else
    "$BASE/dlopen_time" "$BUILD/lib/libtarn_cmdhandler.so" >> "$BASE/module"
    "$BASE/dlopen_time" "$WXBASE" >> "$BASE/anchor"
  fi
done
read -r M M10 M90 < <(pct < "$BASE/module")
read -r W W10 W90 < <(pct < "$BASE/anchor")
echo "dlopen(RTLD_NOW) in a fresh process, $LOADS rounds: median (10th-90th percentile) ms"
echo "  libtarn_cmdhandler.so $M ($M10-$M90)"
echo "  $(basename "$WXBASE") $W ($W10-$W90)"
awk -v m="$M" -v w="$W" 'BEGIN { printf "  module over anchor: %.1f\n", m / w }'
