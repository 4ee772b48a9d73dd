#!/usr/bin/env bash
# The protection road as a whole, beside grep: the daemon with the end-to-end
# mapping (scan control, inventory and cloud modules, the on-demand scan
# stand-in) on a root in memory, configured as in the README (global document
# with maxConcurrentScans set to the worker count, the host document), scans a
# generated folder of mixed text and binary files, 1% of them marked, from
# command 4 to the end-of-scan event ("9002|") on the agent's event socket;
# beside it grep -rlF with the marker over the same folder. Rounds are
# interleaved (the order swaps every round); after each scan the quarantined
# files are put back. Prints each side's median, fastest and slowest run and
# the speed ratio road/grep (grep's time over the road's) per round.
# usage: bench/road_grep.sh [BUILD_DIR [ROUNDS [FILES [WORKERS]]]]
#        (default build-release, 7 rounds, 20000 files, 8 workers)
# ROAD_OPTIONS picks the scan options: "on" (default) runs the end-to-end
# mapping as it is (its option word: active content, re-classification,
# object info); "off" runs a mapping made from it without the option word
# (enciphered here with the build's tarn_content_tool); "both" runs two
# daemons, one of each, over the same files, and interleaves the three
# programs' rounds (the order turns every round).
# ROAD_MAX_KB bounds a file's size (default 512: sizes spread evenly on a log
# scale from 512 bytes, about 1.5 GB for 20,000 files).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=$(cd "${1:-build-release}" && pwd)
ROUNDS=${2:-7}
FILES=${3:-20000}
WORKERS=${4:-8}
MAX_KB=${ROAD_MAX_KB:-512}
case ${ROAD_OPTIONS:-on} in
  on) ROADS="on" ;;
  off) ROADS="off" ;;
  both) ROADS="off on" ;;
  *) echo "ROAD_OPTIONS is on, off or both" >&2; exit 2 ;;
esac
for f in bin/tarn bin/amcmd bin/tarn_content_tool lib/e2e/feature_set_mapping.cfg lib/libtarn_scanctrl.so \
  lib/libtarn_ondemand.so; do
  if [ ! -e "$BUILD/$f" ]; then
    echo "no $BUILD/$f: build the daemon, its modules, amcmd, tarn_content_tool and feature_set_mapping" >&2
    exit 2
  fi
done
BASE=$(mktemp -d /dev/shm/tarn_road.XXXXXX)
HOST=0000-0000-0000
A="$BUILD/bin/amcmd"
# Each road's daemon has a root of its own (BASE/on, BASE/off); the folder is
# generated once and linked into each.
root() { echo "$BASE/$1"; }
scan_dir() { echo "$BASE/$1/var/opt/qo_agent/scan"; }
declare -A DAEMON LISTENER
cleanup() {
  for v in $ROADS; do
    if [ -n "${DAEMON[$v]:-}" ]; then
      QOA_ROOT=$(root "$v") "$A" send 33 > /dev/null 2>&1 || true
      wait "${DAEMON[$v]}" 2> /dev/null || true
    fi
    if [ -n "${LISTENER[$v]:-}" ]; then kill "${LISTENER[$v]}" 2> /dev/null || true; wait "${LISTENER[$v]}" 2> /dev/null || true; fi
  done
  rm -rf "$BASE"
}
trap cleanup EXIT
SCAN=$BASE/scan
mkdir -p "$SCAN" "$BASE/marked"

# The folder: text lines of words and random bytes, sizes spread on a log
# scale; every hundredth file carries the marker (kept aside to put back).
python3 - "$SCAN" "$BASE/marked" "$FILES" "$MAX_KB" << 'EOF'
import math, os, random, sys
scan, marked, n, max_kb = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(37)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
text = ' '.join(rnd.choice(words) + ('\n' if rnd.random() < 0.1 else '') for _ in range(300000)).encode()
binary = os.urandom(4 << 20)
lo, hi = math.log(512), math.log(max_kb * 1024)
for i in range(n):
    size = int(math.exp(rnd.uniform(lo, hi)))
    pool = text if i % 3 else binary
    at = rnd.randrange(0, len(pool) - size) if len(pool) > size else 0
    data = (pool * (size // len(pool) + 1))[:size] if size >= len(pool) else pool[at:at + size]
    name = 'f%06d.%s' % (i, 'txt' if i % 3 else 'bin')
    if i % 100 == 50:
        data = data[: size // 2] + b'ZENTA-TEST-SIGNATURE' + data[size // 2:]
        open(os.path.join(marked, name), 'wb').write(data)
    open(os.path.join(scan, name), 'wb').write(data)
EOF
BYTES=$(du -sb "$SCAN" | cut -f1)
MARKED=$(ls "$BASE/marked" | wc -l)

# The mapping without the option word: the end-to-end mapping's source with
# "options=..." taken out of the on-demand module's arguments.
SRC_MAPPING=$SRC/platform/mapping/e2e_feature_set_mapping.xml
sed -E 's/,options=[^",]*//; s/args="options=[^",]*,?/args="/' "$SRC_MAPPING" > "$BASE/mapping_off.xml"
if cmp -s "$SRC_MAPPING" "$BASE/mapping_off.xml" || grep -q 'options=' "$BASE/mapping_off.xml"; then
  echo "could not take the option word out of $SRC_MAPPING" >&2
  exit 2
fi
ASAN_OPTIONS=detect_leaks=0 "$BUILD/bin/tarn_content_tool" encrypt "$BASE/mapping_off.xml" "$BASE/mapping_off.cfg"

S=$SRC/src/Modules/tarn_cmdhandler/samples
sed "s|</AmGlobalConfig>|  <ScanCacheSettings maxConcurrentScans=\"$WORKERS\"/>\n</AmGlobalConfig>|" \
  "$S/e2e_amgblcfg.xml" > "$BASE/amgblcfg.xml"
start_road() {
  local v=$1 r am mapping
  r=$(root "$v"); am=$r/var/opt/qo_agent/am
  mkdir -p "$am" "$r/var/opt/qo_agent/guests/$HOST"
  cp -al "$SCAN" "$(scan_dir "$v")"
  if [ "$v" = off ]; then mapping=$BASE/mapping_off.cfg; else mapping=$BUILD/lib/e2e/feature_set_mapping.cfg; fi
  printf 'main=debug_level=5\n' > "$am/qo_am.ini"
  TARN_MAPPING_CFG=$mapping TARN_PATTERNS=$SRC/src/Modules/tarn_scanctrl/binding/tests/fixtures/engine \
    bash scripts/run-daemon.sh "$BUILD" "$r" > "$r/run.log" 2>&1 &
  DAEMON[$v]=$!
  QOA_ROOT=$r "$A" listen > "$r/events.txt" 2> /dev/null &
  LISTENER[$v]=$!
  for _ in $(seq 600); do [ -S "$am/am_cmd_socket" ] && grep -q 'Change TARN state ready done' "$am/qo_am.log" 2> /dev/null && break; sleep 0.1; done
  QOA_ROOT=$r "$A" send 1 -f "$BASE/amgblcfg.xml" > /dev/null
  for _ in $(seq 600); do grep -q 'libtarn_scanctrl.so successfully' "$am/qo_am.log" && break; sleep 0.1; done
  QOA_ROOT=$r "$A" send 2 -v "$HOST" -f "$S/e2e_amvmcfg_host.xml" > /dev/null
}
for v in $ROADS; do start_road "$v"; done
sleep 1

ends() { grep -c ': 9002|' "$(root "$1")/events.txt" || true; }
now() { date +%s%N; }
run_road() {
  local v=$1 want
  want=$(( $(ends "$v") + 1 ))
  QOA_ROOT=$(root "$v") "$A" send 4 -v "$HOST" > /dev/null
  while [ "$(ends "$v")" -lt "$want" ]; do sleep 0.005; done
}
put_back() {
  cp "$BASE"/marked/* "$(scan_dir "$1")"/
  rm -f "$(root "$1")/var/opt/qo_agent/guests/$HOST/quarantined"/* 2> /dev/null || true
}
run_grep() { grep -rlF ZENTA-TEST-SIGNATURE "$SCAN" > "$BASE/grep.out" || true; }

PROGS=""
for v in $ROADS; do PROGS="$PROGS road-$v"; done
PROGS="$PROGS grep"
read -r -a ORDER <<< "$PROGS"
: > "$BASE/times"
for ((r = 0; r < ROUNDS; r++)); do
  # The order turns by one every round (two programs: it swaps).
  n=${#ORDER[@]}
  for ((k = 0; k < n; k++)); do
    prog=${ORDER[$(( (k + r) % n ))]}
    t0=$(now)
    if [ "$prog" = grep ]; then run_grep; else run_road "${prog#road-}"; fi
    t1=$(now)
    echo "$r $prog $(( (t1 - t0) / 1000 ))" >> "$BASE/times"
    if [ "$prog" != grep ]; then put_back "${prog#road-}"; fi
  done
done

echo "folder: $BYTES bytes in $FILES files ($MARKED marked); workers $WORKERS; grep found $(wc -l < "$BASE/grep.out")"
for v in $ROADS; do
  r=$(root "$v")
  last_end=$(grep ': 9002|' "$r/events.txt" | tail -1 | sed 's/.*: //')
  log_bytes=$(stat -c %s "$r/var/opt/qo_agent/am/qo_am.log")
  echo "scan options $v: last end event: $last_end; daemon log: $log_bytes bytes after $ROUNDS scans"
  awk -v a="road-$v" -v b=grep -v la="road-$v" -v lb='grep -rlF' -v bytes="$BYTES" -v rounds="$ROUNDS" \
    -v files="$FILES" -f bench/rounds.awk "$BASE/times"
done
