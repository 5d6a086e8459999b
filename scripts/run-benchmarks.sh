#!/usr/bin/env bash
# Runs every benchmark binary in a folder. With a second argument each runs
# once with that minimum time (seconds), as CI does to keep them building and
# working; without it they run for real.
set -euo pipefail
dir=$1
min=${2:-}
shopt -s nullglob
for b in "$dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if [ -n "$min" ]; then
    QF_BENCH_QUICK=1 "$b" --benchmark_min_time="$min" > /dev/null
  else
    "$b"
  fi
done
