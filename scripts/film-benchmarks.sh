#!/usr/bin/env bash
# The film benchmarks of bench_builder_BuildPassBench, each size in a
# process of its own, so each "peak MiB" is that size's peak alone. The
# first argument is the benchmark binary; the optional second a filter
# (a regular expression over the benchmark names) to run only some.
# Where a keeping Build has an evicting peer of its size, both run in one
# process, the evicting one first, for "evicting vs keeping".
set -euo pipefail
bench=$1
only=${2:-.}
run() {
  "$bench" --benchmark_filter="$1" --benchmark_counters_tabular=true 2>/dev/null | grep -E '^(Build|Export)' || true
}
for name in BuildFilm BuildFilmButton; do
  for size in 250/48000 500/48000 1000/48000 2000/48000 500/24000 4000/24000; do
    filter="^$name/$size/1"
    case $size in 250/48000|500/48000) filter="^$name/$size/[01]" ;; esac
    echo "$name/$size" | grep -Eq "$only" || continue
    run "$filter/"
  done
done
for size in 500/24000 2000/24000; do
  filter="^ExportFilm/$size/1"
  [ "$size" = 500/24000 ] && filter="^ExportFilm/$size/[01]"
  echo "ExportFilm/$size" | grep -Eq "$only" || continue
  run "$filter/"
done
