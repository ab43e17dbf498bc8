#!/bin/sh
# Runs every libFuzzer target of a build folder for a bounded time each:
#   tools/run-fuzzers.sh <build-dir> <seconds>
# Each target gets a fresh corpus folder (started from the seeds in
# tests/fuzz/seeds/<target>/ where there are any) and at most 2 GiB of
# memory; the first target that reports a finding stops the run with its
# status, its input kept in <build-dir>/fuzz-findings/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: run-fuzzers.sh <build-dir> <seconds>}
secs=${2:-30}
work=$(mktemp -d "${TMPDIR:-/tmp}/pixelfund-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
found=0
for f in "$dir"/tests/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  found=$((found + 1))
  mkdir -p "$work/$name"
  seeds=""
  [ -d "$root/tests/fuzz/seeds/$name" ] && seeds="$root/tests/fuzz/seeds/$name"
  echo "== $name ($secs s)"
  # shellcheck disable=SC2086
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$work/$name/crash-" "$work/$name" $seeds 2>"$work/$name.log" || {
    status=$?
    tail -n 60 "$work/$name.log"
    for a in "$work/$name"/crash-*; do
      [ -e "$a" ] || continue
      mkdir -p "$dir/fuzz-findings"
      cp "$a" "$dir/fuzz-findings/"
      echo "finding kept in $dir/fuzz-findings/$(basename "$a")"
    done
    exit "$status"
  }
  grep -E '^stat::number_of_executed_units|^Done' "$work/$name.log" || true
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz targets in $dir/tests/fuzz" >&2
  exit 1
fi
echo "$found passed, 0 failed"
