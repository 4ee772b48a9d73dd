#!/usr/bin/env bash
# Scans the engine stand-in's benchmark corpus with zenta_bench and times
# grep -F -f over the same files with the same 1,000 literals.
# usage: bench/zenta_grep.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-rel}
DIR=$(mktemp -d "${TMPDIR:-/tmp}/zenta_grep.XXXXXX")
trap 'rm -rf "$DIR"' EXIT

ZENTA_BENCH_DIR=$DIR "$BUILD/bin/zenta_bench" --benchmark_filter='BM_ZentaScanFolder' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

BYTES=$(du -sb "$DIR/files" | cut -f1)
cat "$DIR"/files/* > /dev/null   # the same warm page cache as the engine had
best=""
for run in 1 2 3; do
  start=$(date +%s.%N)
  grep -F -c -f "$DIR/literals.txt" -r "$DIR/files" > "$DIR/grep.out" || true
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc -l)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
hits=$(awk -F: '$2 > 0' "$DIR/grep.out" | wc -l)
echo "grep -F -f: $BYTES bytes in ${best}s (best of 3): $(echo "$BYTES / $best / 1048576" | bc -l | xargs printf '%.1f') MiB/s, files with hits: $hits"
