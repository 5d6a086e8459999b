#!/usr/bin/env bash
# Runs every benchmark binary in a folder. With a second argument each runs
# once with that minimum time (seconds), as CI does to keep them building and
# working, up to a third argument's count at once (default 1); without it
# they run for real, one after another, so none times another's load.
set -euo pipefail
dir=$1
min=${2:-}
jobs=${3:-1}
shopt -s nullglob
benches=()
for b in "$dir"/bench_*; do
  [ -x "$b" ] && benches+=("$b")
done
if [ -z "$min" ]; then
  for b in "${benches[@]}"; do
    echo "== $(basename "$b")"
    "$b"
  done
  exit 0
fi
# Quick runs: each writes its output to a log beside it, shown only when the
# run fails, so parallel runs do not interleave.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_one() {
  local b=$1 log=$2/$(basename "$1").log
  if QF_BENCH_QUICK=1 "$b" --benchmark_min_time="$3" > "$log" 2>&1; then
    echo "== $(basename "$b") ok"
  else
    echo "== $(basename "$b") FAILED"
    cat "$log"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${benches[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$logs" "$min"
