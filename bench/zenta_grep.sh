#!/usr/bin/env bash
# Whole programs side by side on the engine stand-in's benchmark corpus (text
# and binary files, 1,000 literal signatures): zenta_scan -q -p DIR FILES
# against grep -F -c -f LITERALS -r FILES, in interleaved repetitions (the
# order swaps every round), so both see the same machine load and page cache.
# Prints each program's median, fastest and slowest run and the speed ratio
# zenta/grep (grep's time over zenta_scan's) per round: its median, its low
# quartile (a quarter of the rounds were slower) and its extremes.
# usage: bench/zenta_grep.sh [BUILD_DIR [ROUNDS]]   (default build-release, 9)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
ROUNDS=${2:-9}
for exe in zenta_bench zenta_scan; do
  if [ ! -x "$BUILD/bin/$exe" ]; then
    echo "no $BUILD/bin/$exe: cmake --build $BUILD --target $exe" >&2
    exit 2
  fi
done
DIR=$(mktemp -d "${TMPDIR:-/tmp}/zenta_grep.XXXXXX")
trap 'rm -rf "$DIR"' EXIT

# The corpus is written by the benchmark program (one short run of the load case).
ZENTA_BENCH_DIR=$DIR "$BUILD/bin/zenta_bench" --benchmark_filter='BM_ZentaLoadPatterns/1000$' \
  --benchmark_min_time=0.01 > /dev/null 2>&1
BYTES=$(du -sb "$DIR/files" | cut -f1)
cat "$DIR"/files/* > /dev/null   # warm page cache for both

run_zenta() { "$BUILD/bin/zenta_scan" -q -p "$DIR" "$DIR/files" > "$DIR/zenta.out" || [ $? = 3 ]; }
run_grep() { grep -F -c -f "$DIR/literals.txt" -r "$DIR/files" > "$DIR/grep.out" || true; }
now() { date +%s%N; }

: > "$DIR/times"
for ((r = 0; r < ROUNDS; r++)); do
  if ((r % 2 == 0)); then order="zenta grep"; else order="grep zenta"; fi
  for prog in $order; do
    t0=$(now); "run_$prog"; t1=$(now)
    echo "$r $prog $(( (t1 - t0) / 1000 ))" >> "$DIR/times"
  done
done

zenta_hits=$(awk '/^detections:/ {print $2}' "$DIR/zenta.out")
grep_hits=$(awk -F: '$NF > 0' "$DIR/grep.out" | wc -l)
echo "corpus: $BYTES bytes in $(ls "$DIR/files" | wc -l) files; files with hits: zenta_scan $zenta_hits, grep $grep_hits"
awk -v a=zenta -v b=grep -v la=zenta_scan -v lb='grep -F' -v bytes="$BYTES" -v rounds="$ROUNDS" \
  -f bench/rounds.awk "$DIR/times"
