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
for f in bin/tarn bin/amcmd lib/e2e/feature_set_mapping.cfg lib/libtarn_scanctrl.so lib/libtarn_ondemand.so; do
  if [ ! -e "$BUILD/$f" ]; then
    echo "no $BUILD/$f: build the daemon, its modules, amcmd and feature_set_mapping" >&2
    exit 2
  fi
done
ROOT=$(mktemp -d /dev/shm/tarn_road.XXXXXX)
AM=$ROOT/var/opt/qo_agent/am
SCAN=$ROOT/var/opt/qo_agent/scan
HOST=0000-0000-0000
STORE=$ROOT/var/opt/qo_agent/guests/$HOST/quarantined
export QOA_ROOT=$ROOT
A="$BUILD/bin/amcmd"
DAEMON=""; LISTENER=""
cleanup() {
  if [ -n "$DAEMON" ]; then "$A" send 33 > /dev/null 2>&1 || true; wait "$DAEMON" 2> /dev/null || true; fi
  if [ -n "$LISTENER" ]; then kill "$LISTENER" 2> /dev/null || true; wait "$LISTENER" 2> /dev/null || true; fi
  rm -rf "$ROOT"
}
trap cleanup EXIT
mkdir -p "$AM" "$SCAN" "$ROOT/var/opt/qo_agent/guests/$HOST" "$ROOT/marked"

# The folder: text lines of words and random bytes, sizes spread on a log
# scale; every hundredth file carries the marker (kept aside to put back).
python3 - "$SCAN" "$ROOT/marked" "$FILES" "$MAX_KB" << 'EOF'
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
MARKED=$(ls "$ROOT/marked" | wc -l)

printf 'main=debug_level=5\n' > "$AM/qo_am.ini"
TARN_MAPPING_CFG=$BUILD/lib/e2e/feature_set_mapping.cfg \
  TARN_PATTERNS=$SRC/src/Modules/tarn_scanctrl/binding/tests/fixtures/engine \
  bash scripts/run-daemon.sh "$BUILD" "$ROOT" > "$ROOT/run.log" 2>&1 &
DAEMON=$!
"$A" listen > "$ROOT/events.txt" 2> /dev/null &
LISTENER=$!
for _ in $(seq 600); do [ -S "$AM/am_cmd_socket" ] && grep -q 'Change TARN state ready done' "$AM/qo_am.log" 2> /dev/null && break; sleep 0.1; done

S=$SRC/src/Modules/tarn_cmdhandler/samples
sed "s|</AmGlobalConfig>|  <ScanCacheSettings maxConcurrentScans=\"$WORKERS\"/>\n</AmGlobalConfig>|" \
  "$S/e2e_amgblcfg.xml" > "$ROOT/amgblcfg.xml"
"$A" send 1 -f "$ROOT/amgblcfg.xml" > /dev/null
for _ in $(seq 600); do grep -q 'libtarn_scanctrl.so successfully' "$AM/qo_am.log" && break; sleep 0.1; done
"$A" send 2 -v "$HOST" -f "$S/e2e_amvmcfg_host.xml" > /dev/null
sleep 1

ends() { grep -c ': 9002|' "$ROOT/events.txt" || true; }
now() { date +%s%N; }
run_road() {
  local want=$(( $(ends) + 1 ))
  "$A" send 4 -v "$HOST" > /dev/null
  while [ "$(ends)" -lt "$want" ]; do sleep 0.005; done
}
put_back() {
  cp "$ROOT"/marked/* "$SCAN"/
  rm -f "$STORE"/* 2> /dev/null || true
}
run_grep() { grep -rlF ZENTA-TEST-SIGNATURE "$SCAN" > "$ROOT/grep.out" || true; }

: > "$ROOT/times"
for ((r = 0; r < ROUNDS; r++)); do
  if ((r % 2 == 0)); then order="road grep"; else order="grep road"; fi
  for prog in $order; do
    t0=$(now); "run_$prog"; t1=$(now)
    echo "$r $prog $(( (t1 - t0) / 1000 ))" >> "$ROOT/times"
    if [ "$prog" = road ]; then put_back; fi
  done
done

last_end=$(grep ': 9002|' "$ROOT/events.txt" | tail -1 | sed 's/.*: //')
log_bytes=$(stat -c %s "$AM/qo_am.log")
echo "folder: $BYTES bytes in $FILES files ($MARKED marked); workers $WORKERS; grep found $(wc -l < "$ROOT/grep.out")"
echo "last end event: $last_end; daemon log: $log_bytes bytes after $ROUNDS scans"
awk -v a=road -v b=grep -v la=road -v lb='grep -rlF' -v bytes="$BYTES" -v rounds="$ROUNDS" -v files="$FILES" \
  -f bench/rounds.awk "$ROOT/times"
