#!/bin/sh
# Runs every benchmark program of a build folder.
set -eu
dir=${1:-build-bench}
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  x=""
  case "$(basename "$b")" in
    window_bench|workflow_bench|recovery_bench)
      # The window needs an X display: a private one when there is none.
      if [ -z "${DISPLAY:-}" ]; then x=yes; fi ;;
  esac
  case "$(basename "$b")" in
    window_bench)
      # Each in a process of its own: the memory one leaves to the
      # allocators would count as the next one's empty window.
      for f in scan_200k list_100k preview_12mp; do
        if [ -n "$x" ]; then
          xvfb-run -a -s "-screen 0 1600x1000x24" "$b" --benchmark_filter="^$f" --benchmark_counters_tabular=true
        else
          "$b" --benchmark_filter="^$f" --benchmark_counters_tabular=true
        fi
      done
      continue ;;
    workflow_bench)
      if [ -n "$x" ]; then
        xvfb-run -a -s "-screen 0 1600x1000x24" "$b" --benchmark_counters_tabular=true
        continue
      fi ;;
  esac
  case "$(basename "$b")" in
    carve_bench)
      # Its ratios to the bare read differ by a fifth from run to run on a
      # busy machine: medians of interleaved repetitions.
      "$b" --benchmark_counters_tabular=true --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true
      continue ;;
  esac
  "$b" --benchmark_counters_tabular=true
done
